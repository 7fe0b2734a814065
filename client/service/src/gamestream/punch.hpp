#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gamestream/source_route.hpp"
#include "gamestream/udp_socket.hpp"

// The host's own hole punching toward the endpoints a viewer lists in its /punch request.
namespace lumaris::service::gamestream::punch {

using udp::Endpoint;

inline constexpr std::size_t kMaxTargetsPerChannel = 4;

struct ViewerPunchTargets {
    std::vector<Endpoint> video;
    std::vector<Endpoint> audio;
    std::vector<Endpoint> control;

    bool empty() const { return video.empty() && audio.empty() && control.empty(); }
};

using QueryParameters = std::map<std::string, std::string, std::less<>>;

// Comma-separated "a.b.c.d:port" or "[v6]:port" entries; pieces that do not parse, port 0 and
// unspecified addresses are skipped; at most the first four that remain, in order.
std::vector<Endpoint> parse_punch_list(std::string_view text);

// The lists of the query keys "punchvideo", "punchaudio" and "punchcontrol".
ViewerPunchTargets parse_viewer_punch_targets(const QueryParameters& query);

// Starts a detached task on the sockets' executor that sends five rounds of STUN Binding
// Requests, each with a fresh transaction id, from each channel's socket to that channel's
// targets, 50 ms apart. It keeps the sockets until it ends; nothing when there is no target.
void spawn_punches_with_source(udp::SharedUdpSocket video, udp::SharedUdpSocket audio, udp::SharedUdpSocket control,
                               ViewerPunchTargets targets, std::optional<SourceRoute> route);

}  // namespace lumaris::service::gamestream::punch
