#pragma once

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>

#include "core/gamestream_monitor_control_authority.hpp"
#include "session/remote_input_message.hpp"

namespace lumaris::app {

// The host's monitor count and captured index.
struct HostMonitorInfo {
    int count = 1;
    int index = 0;

    bool operator==(const HostMonitorInfo&) const = default;
};

// "get_monitors" (no index) or "select_monitor"; an authority adds its fields and protocol 2.
InputMessage monitorControlMessage(const char* type, std::optional<int> index,
                                   const std::optional<GameStreamMonitorControlAuthority>& authority);

// Whether a "monitor_info" belongs to the reserved authority. Legacy messages (protocol 1) pass
// only until a protocol-2 message has been accepted.
bool monitorInfoMessageMatchesAuthority(const QJsonObject& message,
                                        const std::optional<GameStreamMonitorControlAuthority>& reserved,
                                        bool protocol2Seen);

// The message's protocol: `protocol` truncated, else 2 when it names a game session and 1 otherwise.
int monitorInfoProtocol(const QJsonObject& message);

// Count at least 1 (1 when absent), index at least 0 (0 when absent); none for a count above
// kMaxHostMonitors or an index at or beyond it.
std::optional<HostMonitorInfo> readHostMonitorInfo(const QJsonObject& message);

}  // namespace lumaris::app
