#pragma once

#include <QString>

#include <optional>
#include <tuple>

namespace lumaris::app {

// One signaling session of one viewer; the session id may be absent.
struct ViewerSignalingKey {
    std::optional<QString> sessionId;
    QString viewerId;

    bool operator==(const ViewerSignalingKey&) const = default;
    bool operator<(const ViewerSignalingKey& other) const {
        return std::tie(sessionId, viewerId) < std::tie(other.sessionId, other.viewerId);
    }
};

}  // namespace lumaris::app
