/*
 * Ranks a host's TCP probe results and UDP candidates with functions that keep no state. The
 * preferred route comes first; its host, or the lack of one, then decides between direct setup and
 * signaling, and a direct route narrows the UDP targets to a single entry.
 */
#include "connection/gamestream_route_choice.hpp"

#include <algorithm>

#include "connection/gamestream_address.hpp"
#include "gamestream/gamestream_capability.hpp"

namespace lumaris::app {
namespace {

// The UDP ports of a port block lie at fixed distances from its NVHTTP port.
constexpr int kVideoOffset = 47998 - kDefaultGameStreamHttpsPort;
// Control and audio follow video at +1 and +2: a block with video at P has control at P+1 and
// audio at P+2.
constexpr int kControlOffset = 47999 - kDefaultGameStreamHttpsPort;
constexpr int kAudioOffset = 48000 - kDefaultGameStreamHttpsPort;

bool inPortBlockOf(const GameStreamUdpTarget& target, int tcpPort) {
    return target.videoPort == tcpPort + kVideoOffset && target.audioPort == tcpPort + kAudioOffset &&
           target.controlPort == tcpPort + kControlOffset;
}

}  // namespace

bool isPublicGameStreamUdpTarget(const GameStreamUdpTarget& target) {
    return isPublicGameStreamIpv4Host(target.host);
}

std::optional<GameStreamTcpRoute> selectPreferredGameStreamTcpRoute(
    const std::vector<std::optional<GameStreamTcpRoute>>& results) {
    std::optional<GameStreamTcpRoute> firstPublic;
    for (const auto& route : results) {
        // For {none, public A, private B} the loop remembers A and returns B; without B it runs
        // out and returns A.
        if (!route) continue;
        if (!isPublicGameStreamIpv4Host(route->host)) return route;
        if (!firstPublic) firstPublic = route;
    }
    return firstPublic;
}

bool shouldUseGameStreamSignalingControl(const std::vector<GameStreamUdpTarget>& publicTargets,
                                         const std::optional<QString>& selectedHost) {
    if (!selectedHost) return true;
    // A private host has answered over TCP, so its setup stays direct even when public UDP
    // candidates exist.
    if (!isPublicGameStreamIpv4Host(*selectedHost)) return false;
    return !publicTargets.empty();
}

std::vector<GameStreamUdpTarget> directRouteUdpTargets(const std::vector<GameStreamUdpTarget>& targets,
                                                       const GameStreamTcpRoute& route) {
    std::vector<GameStreamUdpTarget> onHost;
    std::ranges::copy_if(targets, std::back_inserter(onHost),
                         [&](const GameStreamUdpTarget& target) { return target.host == route.host; });
    if (onHost.empty()) return {};
    const auto sameBlock = std::ranges::find_if(
        onHost, [&](const GameStreamUdpTarget& target) { return inPortBlockOf(target, route.port); });
    // If the first target fits another port block and the second fits this one, the second wins.
    return {sameBlock != onHost.end() ? *sameBlock : onHost.front()};
}

}  // namespace lumaris::app
