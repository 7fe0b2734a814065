/*
 * Builds each kind of dispatch failure and renders it as text. Every factory starts from the
 * private constructor, which sets the kind alone, and then fills the one field that kind uses.
 * message() relies on that pairing when it picks a field by kind.
 */
#include "gamestream_control_dispatch/control_dispatch_error.hpp"

#include <fmt/format.h>

#include <utility>

namespace lumaris::service {

GameStreamControlDispatchError GameStreamControlDispatchError::unsupported_mouse_button(std::uint8_t button) {
    GameStreamControlDispatchError error(Kind::UnsupportedMouseButton);
    error.button_ = button;
    return error;
}

GameStreamControlDispatchError GameStreamControlDispatchError::invalid_quality_context(std::string_view reason) {
    GameStreamControlDispatchError error(Kind::InvalidQualityContext);
    error.reason_ = reason;
    return error;
}

GameStreamControlDispatchError GameStreamControlDispatchError::backend(GameStreamBackendError error) {
    GameStreamControlDispatchError wrapped(Kind::Backend);
    wrapped.backend_ = std::move(error);
    return wrapped;
}

std::string GameStreamControlDispatchError::message() const {
    switch (kind_) {
        case Kind::UnsupportedMouseButton:
            return fmt::format("unsupported GameStream mouse button {}", button_);
        case Kind::InvalidQualityContext:
            return fmt::format("invalid GameStream quality context: {}", reason_);
        case Kind::Backend:
            // The optional is tested before use, so an error that holds no nested backend error
            // still gives the prefix with nothing after the colon.
            return fmt::format("GameStream backend rejected control: {}", backend_ ? backend_->message() : "");
    }
    return {};
}

}  // namespace lumaris::service
