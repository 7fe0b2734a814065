/*
 * Gives each kind of InputError a fixed message, with the reason added for a failed injection.
 */
#include "input_error.hpp"

namespace lumaris::native {

std::string InputError::message() const {
    switch (kind) {
        case Kind::NotSupported:
            return "Input injection not supported on this platform";
        case Kind::InjectionFailed:
            return "Failed to inject input: " + reason;
        case Kind::PermissionDenied:
            return "Permission denied";
    }
    // Reached only if kind holds none of the enumerators.
    return {};
}

}  // namespace lumaris::native
