/*
 * Turns a capture error into one line of text, adding the reason only for the two kinds that carry
 * one.
 */
#include "capture_error.hpp"

namespace lumaris::native {

std::string CaptureError::message() const {
    switch (kind) {
        case Kind::NotInitialized:
            return "Capture not initialized";
        case Kind::InitializationFailed:
            return "Failed to initialize capture: " + reason;
        case Kind::CaptureFailed:
            return "Failed to capture frame: " + reason;
        case Kind::PlatformNotSupported:
            return "Platform not supported";
        case Kind::PermissionDenied:
            return "Screen capture permission denied";
    }
    // Reached only by a value outside the enumeration, since every named kind returns above.
    return {};
}

}  // namespace lumaris::native
