#pragma once

#include <string_view>

namespace lumaris::gamestream_wire {

// Hashed in front of the session key and the IV to make a session's control MAC key, by the host
// and the viewer alike.
inline constexpr std::string_view kControlMacKeyLabel = "lumaris-gs-control-mac";
static_assert(kControlMacKeyLabel.size() == 22);

}  // namespace lumaris::gamestream_wire
