#pragma once

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>

#include "connection/gamestream_route_choice.hpp"
#include "core/clock.hpp"

namespace lumaris::app {

// Opens a TCP connection to host and port within `limit` and closes it at once; the failure's
// text otherwise.
using GameStreamTcpConnector =
    std::function<QCoro::Task<std::expected<void, QString>>(QString host, int port, std::chrono::milliseconds limit)>;

// Real TCP sockets, each attempt bounded on `clock`, which must outlive every attempt.
GameStreamTcpConnector tcpConnectorOn(Clock& clock);

inline constexpr std::chrono::seconds kGameStreamProbeBudget{2};
inline constexpr std::chrono::milliseconds kGameStreamProbeAttemptLimit{500};
inline constexpr std::chrono::milliseconds kGameStreamProbeRetryPause{100};

// Tries to reach `address` (its own ":<port>", else `defaultPort`) for 2 s: attempts of at most
// 500 ms, at most 100 ms apart. The route once one attempt connects; nothing otherwise.
QCoro::Task<std::optional<GameStreamTcpRoute>> probeGameStreamTcpRoute(Clock& clock, GameStreamTcpConnector connect,
                                                                       QString address, int defaultPort);

}  // namespace lumaris::app
