#pragma once

#include <QString>

#include <optional>

namespace lumaris::app {

enum class HostStatus { Idle, Initializing, Waiting, Connecting, Connected, Error };

enum class HostMode { Service, Local };

// "HostMode.local" and "HostMode.service", as host mode's log lines name them.
QString hostModeName(HostMode mode);

// The state of host mode, replaced as a whole.
struct HostState {
    HostStatus status = HostStatus::Idle;
    // Shown to the user once the service registered the host.
    std::optional<QString> connectionCode;
    std::optional<QString> connectedViewer;
    std::optional<QString> connectedViewerId;
    // The text of the last start failure.
    std::optional<QString> errorMessage;
    // Confirmed by the service at registration.
    std::optional<QString> deviceId;
    HostMode mode = HostMode::Local;
    // A capture service is connected; never on this platform.
    bool serviceConnected = false;

    bool operator==(const HostState&) const = default;
};

}  // namespace lumaris::app
