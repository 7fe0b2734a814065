/*
 * Describes a failed capture as a kind plus, for some kinds, a reason; the factories build it and
 * message() words it.
 */
#pragma once

#include <string>

namespace lumaris::native {

struct CaptureError {
    enum class Kind { NotInitialized, InitializationFailed, CaptureFailed, PlatformNotSupported, PermissionDenied };

    Kind kind = Kind::CaptureFailed;
    std::string reason;  // InitializationFailed and CaptureFailed only

    static CaptureError not_initialized() { return {Kind::NotInitialized, {}}; }
    // Taken by value and moved on, so a temporary string reaches the error without a copy.
    static CaptureError capture_failed(std::string reason) { return {Kind::CaptureFailed, std::move(reason)}; }
    static CaptureError permission_denied() { return {Kind::PermissionDenied, {}}; }

    std::string message() const;
};

}  // namespace lumaris::native
