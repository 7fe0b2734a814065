#pragma once

#include <string_view>

namespace lumaris::webrtc {

// The enumerations keep the order that the application's state handling was written for.
enum class PeerConnectionState { Closed, Failed, Disconnected, New, Connecting, Connected };
enum class IceConnectionState { New, Checking, Completed, Connected, Count, Failed, Disconnected, Closed };
enum class IceGatheringState { New, Gathering, Complete };

std::string_view stateName(PeerConnectionState state);
std::string_view stateName(IceConnectionState state);
std::string_view stateName(IceGatheringState state);

}  // namespace lumaris::webrtc
