/*
 * Describes why injecting input failed, as a value that the factory functions build and message()
 * turns into text.
 */
#pragma once

#include <string>

namespace lumaris::native {

struct InputError {
    enum class Kind { NotSupported, InjectionFailed, PermissionDenied };

    Kind kind = Kind::InjectionFailed;
    std::string reason;  // InjectionFailed only

    static InputError not_supported() { return {Kind::NotSupported, {}}; }
    // Taken by value, so a temporary string is moved in.
    static InputError injection_failed(std::string reason) { return {Kind::InjectionFailed, std::move(reason)}; }
    static InputError permission_denied() { return {Kind::PermissionDenied, {}}; }

    std::string message() const;
};

}  // namespace lumaris::native
