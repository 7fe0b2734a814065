#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace lumaris::webrtc::testing {

// `sdp` with its data channels' max-message-size set to `bytes`: the attribute replaced, or added
// after the SCTP port.
std::string withMaxMessageSize(const std::string& sdp, std::size_t bytes);

// The max-message-size that `sdp` states; none when it leaves it out (64 KiB by default).
std::optional<std::size_t> statedMaxMessageSize(const std::string& sdp);

}  // namespace lumaris::webrtc::testing
