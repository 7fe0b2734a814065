#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace lumaris::app {

// The host's "input_capability" message: whether it injects the viewer's input, and why not.
struct RemoteInputCapability {
    bool enabled = false;
    std::optional<QString> reason;  // never empty

    bool operator==(const RemoteInputCapability&) const = default;
};

// None unless the message is a well-formed "input_capability" message.
std::optional<RemoteInputCapability> parseRemoteInputCapability(const QJsonObject& message);

}  // namespace lumaris::app
