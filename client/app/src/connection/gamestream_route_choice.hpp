#pragma once

#include <QString>

#include <optional>
#include <vector>

#include "gamestream/gamestream_udp_target.hpp"

namespace lumaris::app {

// A host address and NVHTTP port that answered a TCP probe.
struct GameStreamTcpRoute {
    QString host;
    int port = 0;

    bool operator==(const GameStreamTcpRoute&) const = default;
};

bool isPublicGameStreamUdpTarget(const GameStreamUdpTarget& target);

// Of the probe results in address order: the first route to a non-public host, else the first
// route at all.
std::optional<GameStreamTcpRoute> selectPreferredGameStreamTcpRoute(
    const std::vector<std::optional<GameStreamTcpRoute>>& results);

// Setup requests go through signaling when no TCP route was found, or when the only route leads
// to a public host and public UDP candidates exist.
bool shouldUseGameStreamSignalingControl(const std::vector<GameStreamUdpTarget>& publicTargets,
                                         const std::optional<QString>& selectedHost);

// On a direct route: of the targets on the route's host, the first whose ports belong to the
// TCP port's port block, else the first of them; none when the host has none.
std::vector<GameStreamUdpTarget> directRouteUdpTargets(const std::vector<GameStreamUdpTarget>& targets,
                                                       const GameStreamTcpRoute& route);

}  // namespace lumaris::app
