#pragma once

#include <QJsonObject>
#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "data_channel.hpp"
#include "media_devices.hpp"

namespace lumaris::app {

// The last native display switch of a GameStream viewer that reported its pixel size.
struct GameStreamDisplaySelection {
    std::int64_t displayId = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;

    bool operator==(const GameStreamDisplaySelection&) const = default;
};

// Which of the host's displays each viewer sees, and switching it, as the GameStream control
// relay and the clipboard companion channel reach it. A monitor index is a position in the
// engine's list of screen sources. None of the operations fails towards its caller. UI thread.
class HostMonitorSelection {
public:
    virtual ~HostMonitorSelection() = default;

    // The engine's screen sources, listed anew at every call.
    virtual QCoro::Task<std::expected<std::vector<webrtc::DesktopSource>, QString>> screenSources() = 0;
    // The monitor of a GameStream viewer, or of the WebRTC capture for any other viewer or none.
    virtual int monitorIndexForViewer(const std::optional<QString>& viewerId) const = 0;
    virtual std::optional<GameStreamDisplaySelection> gameStreamDisplaySelection(const QString& viewerId) const = 0;
    // Switches the viewer (or, without one, the WebRTC capture) to `source` at `index`; a
    // GameStream viewer's switch carries its launch token.
    virtual QCoro::Task<> applyMonitorSelection(std::optional<QString> viewerId, int index,
                                                webrtc::DesktopSource source, std::optional<QString> launchToken) = 0;
    // A "get_monitors" or "select_monitor" message, answered on `replies` when it is open.
    virtual QCoro::Task<> handleMonitorControlMessage(QJsonObject message, webrtc::DataChannel* replies,
                                                      std::optional<QString> viewerId) = 0;
};

}  // namespace lumaris::app
