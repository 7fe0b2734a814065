/*
 * Holds one dispatch failure as a plain value: a kind plus the detail that kind needs. Objects
 * come from the static factories, because the constructor is private, and the fields of the other
 * kinds keep their defaults.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gamestream_backend_error.hpp"

namespace lumaris::service {

class GameStreamControlDispatchError {
public:
    enum class Kind { UnsupportedMouseButton, InvalidQualityContext, Backend };

    static GameStreamControlDispatchError unsupported_mouse_button(std::uint8_t button);
    // `reason` is a static text.
    static GameStreamControlDispatchError invalid_quality_context(std::string_view reason);
    static GameStreamControlDispatchError backend(GameStreamBackendError error);

    Kind kind() const { return kind_; }
    std::string message() const;

    friend bool operator==(const GameStreamControlDispatchError&, const GameStreamControlDispatchError&) = default;

private:
    explicit GameStreamControlDispatchError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::uint8_t button_ = 0;
    // A view, shared by every copy of the error; equality compares its characters, not its
    // address.
    std::string_view reason_;
    std::optional<GameStreamBackendError> backend_;
};

}  // namespace lumaris::service
