/*
 * Maps the connection states to fixed lower-case names, with one stateName() overload for each
 * enumeration. The returned views point at string literals, so they stay valid for the whole run
 * and need no copy.
 */
#include "peer_connection_states.hpp"

namespace lumaris::webrtc {

// There is no default case, so a compiler that checks switches can report an enumerator that has
// no name yet. The return after the switch is reached only by a value outside the enumerators,
// which then reads as "new".
std::string_view stateName(PeerConnectionState state) {
    switch (state) {
        case PeerConnectionState::Closed:
            return "closed";
        case PeerConnectionState::Failed:
            return "failed";
        case PeerConnectionState::Disconnected:
            return "disconnected";
        case PeerConnectionState::New:
            return "new";
        case PeerConnectionState::Connecting:
            return "connecting";
        case PeerConnectionState::Connected:
            return "connected";
    }
    return "new";
}

std::string_view stateName(IceConnectionState state) {
    switch (state) {
        case IceConnectionState::New:
            return "new";
        case IceConnectionState::Checking:
            return "checking";
        case IceConnectionState::Completed:
            return "completed";
        case IceConnectionState::Connected:
            return "connected";
        case IceConnectionState::Count:
            return "count";
        case IceConnectionState::Failed:
            return "failed";
        case IceConnectionState::Disconnected:
            return "disconnected";
        case IceConnectionState::Closed:
            return "closed";
    }
    return "new";
}

std::string_view stateName(IceGatheringState state) {
    switch (state) {
        case IceGatheringState::New:
            return "new";
        case IceGatheringState::Gathering:
            return "gathering";
        case IceGatheringState::Complete:
            return "complete";
    }
    return "new";
}

}  // namespace lumaris::webrtc
