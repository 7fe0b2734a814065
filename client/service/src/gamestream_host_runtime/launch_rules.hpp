#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "gamestream_host_runtime/runtime_state.hpp"
#include "gamestream_protocol/launch_types.hpp"
#include "gamestream_protocol/nvhttp_request.hpp"
#include "sha256.hpp"

// The small decisions of a launch, free of I/O.
namespace lumaris::service {

inline constexpr std::uint32_t kMaxWanBitrateKbps = 30000;

// A viewer counts as remote unless it reached the host from a private, loopback, link-local,
// multicast or documentation address; a relayed request is always remote.
bool origin_paces_keyframes(const NvHttpRequestOrigin& origin);

// A remote session's bitrate above 30000 kbit/s comes down to it, with a log line.
GameStreamStreamParameters clamp_wan_bitrate(GameStreamStreamParameters stream, bool remote);

// Takes the viewer's cursor choice out of the map; false when it made none.
bool consume_capture_cursor(ViewerMap& capture_cursor, std::string_view viewer_id);

// The display the viewer chose with this very token, when it is the one the launch names.
std::optional<PendingDisplayBinding> pending_display_for_launch(const PendingDisplays& pending,
                                                                std::string_view viewer_id,
                                                                const Sha256Digest& token_digest,
                                                                std::uint32_t display_id);

// Records a display choice for a viewer that holds this token; false, and nothing recorded,
// otherwise.
bool bind_pending_display(PendingDisplays& pending, std::string_view viewer_id, std::string_view launch_token,
                          PendingDisplayBinding binding);

}  // namespace lumaris::service
