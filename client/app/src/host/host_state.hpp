#pragma once

#include <QString>

#include <optional>

namespace lumaris::app {

enum class HostStatus { Idle, Initializing, Waiting, Connecting, Connected, Error };

enum class HostMode { Service, Local };

// The state of host mode, replaced as a whole.
struct HostState {
    HostStatus status = HostStatus::Idle;
    std::optional<QString> errorMessage;

    bool operator==(const HostState&) const = default;
};

}  // namespace lumaris::app
