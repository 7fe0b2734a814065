/*
 * Gives the text for a runtime error from its kind: a fixed sentence, the stored detail, or both
 * joined.
 */
#include "gamestream_host_runtime/runtime_error.hpp"

namespace lumaris::service {

std::string PortableGameStreamRuntimeError::message() const {
    switch (kind_) {
        case Kind::AlreadyTransitioning:
            return "portable GameStream host is already transitioning";
        case Kind::NotRunning:
            return "portable GameStream host is not running";
        case Kind::SessionBusy:
            return "portable GameStream host already has an active or stopping session";
        case Kind::InvalidServerName:
            return "invalid portable GameStream server name";
        case Kind::MissingCapabilities:
            return "portable GameStream backend is missing required H.264 or system-audio support";
        case Kind::RecoveryUnavailable:
            return "portable GameStream capture recovery could not be attached";
        // With the detail "join failed" this reads "portable GameStream runtime task failed: join
        // failed".
        case Kind::TaskFailed:
            return "portable GameStream runtime task failed: " + detail_;
        // These kinds show the stored detail unchanged, with no prefix to tell which kind it was.
        case Kind::Host:
        case Kind::Protocol:
        case Kind::Guard:
        case Kind::ControlActor:
        case Kind::Capture:
        case Kind::Backend:
        case Kind::Media:
        case Kind::PeerCell:
            return detail_;
    }
    // Reached only by a value outside the listed kinds; without a default label, compilers can
    // warn when a new kind is not handled.
    return detail_;
}

}  // namespace lumaris::service
