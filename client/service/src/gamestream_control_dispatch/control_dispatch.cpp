/*
 * Turns a decoded control message into a disposition that tells the caller what was asked for.
 * Input is converted to an event and retained in the sink, and keyframe requests are latched
 * through the sink's handler; the other messages change nothing here and leave the action to the
 * caller. Quality requests of the second and third protocol are first checked against what the
 * session negotiated. Any failure ends the dispatch with an error in place of a disposition.
 */
#include "gamestream_control_dispatch/control_dispatch.hpp"

#include <algorithm>
#include <cstdint>

namespace lumaris::service {

namespace {

using DispatchError = GameStreamControlDispatchError;
using Disposition = GameStreamControlDisposition;
using Message = GameStreamControlMessage;
using Input = GameStreamInputMessage;
using Event = GameStreamInputEvent;

// Valid numbers run from 0 to 4.
constexpr std::uint8_t kMouseButtons = 5;

// The range check comes before the cast, which would accept any number. Buttons 0 to 4 keep their
// value, so GameStreamMouseButton has to use the same numbering; 5 is refused.
std::expected<GameStreamMouseButton, DispatchError> mouse_button(std::uint8_t number) {
    if (number >= kMouseButtons) return std::unexpected(DispatchError::unsupported_mouse_button(number));
    return static_cast<GameStreamMouseButton>(number);
}

// Has no side effects, so a refused event leaves nothing behind. Only the two mouse-button forms
// can fail; the others are carried over field by field.
std::expected<Event, DispatchError> convert_input(const Input& input) {
    return std::visit(
        [](const auto& event) -> std::expected<Event, DispatchError> {
            using T = std::decay_t<decltype(event)>;
            if constexpr (std::is_same_v<T, Input::MouseMove>) {
                return Event{GameStreamRelativePointer{event.dx, event.dy}};
            } else if constexpr (std::is_same_v<T, Input::AbsoluteMouse>) {
                return Event{GameStreamAbsolutePointer{event.x, event.y}};
            } else if constexpr (std::is_same_v<T, Input::MouseButton>) {
                const auto button = mouse_button(event.button);
                if (!button) return std::unexpected(button.error());
                return Event{GameStreamMouseButtonEvent{*button, event.pressed}};
            } else if constexpr (std::is_same_v<T, Input::PositionedMouseButton>) {
                const auto button = mouse_button(event.button);
                if (!button) return std::unexpected(button.error());
                return Event{GameStreamPositionedMouseButton{event.x, event.y, *button, event.pressed}};
            } else if constexpr (std::is_same_v<T, Input::Scroll>) {
                // A one-axis scroll becomes a two-axis one with no horizontal movement, so
                // consumers handle a single scroll type.
                return Event{GameStreamScroll{0, event.vertical}};
            } else if constexpr (std::is_same_v<T, Input::TwoAxisScroll>) {
                return Event{GameStreamScroll{event.horizontal, event.vertical}};
            } else if constexpr (std::is_same_v<T, Input::KeyDown>) {
                // Key down and key up merge into one event type, told apart by the flag.
                return Event{GameStreamKey{event.key_code, true}};
            } else if constexpr (std::is_same_v<T, Input::KeyUp>) {
                return Event{GameStreamKey{event.key_code, false}};
            } else if constexpr (std::is_same_v<T, Input::Text>) {
                return Event{GameStreamText{event.utf8}};
            } else if constexpr (std::is_same_v<T, Input::LockKeys>) {
                return Event{GameStreamLockKeys{event.state, event.mask}};
            } else if constexpr (std::is_same_v<T, Input::GamepadConnect>) {
                return Event{GameStreamGamepadEvent{GameStreamGamepadConnect{event.gamepad}}};
            } else if constexpr (std::is_same_v<T, Input::GamepadDisconnect>) {
                return Event{GameStreamGamepadEvent{GameStreamGamepadDisconnect{event.gamepad}}};
            } else if constexpr (std::is_same_v<T, Input::GamepadButton>) {
                return Event{
                    GameStreamGamepadEvent{GameStreamGamepadButton{event.gamepad, event.button, event.pressed}}};
            } else {
                // Makes the build fail when a new input alternative is added without a branch,
                // instead of treating it as a gamepad axis.
                static_assert(std::is_same_v<T, Input::GamepadAxis>);
                return Event{GameStreamGamepadEvent{GameStreamGamepadAxis{event.gamepad, event.axis, event.value}}};
            }
        },
        input.event);
}

// Live dimensions may shrink the launch size but must keep its aspect ratio within 1 %.
std::expected<void, DispatchError> check_live_quality(const Message::LiveQuality& request,
                                                      GameStreamQualityProtocol protocol,
                                                      const GameStreamQualityContext& context) {
    // The protocol must match exactly: a V2 request is refused in a session that negotiated V3,
    // and the reverse.
    if (context.quality_protocol != static_cast<std::uint8_t>(protocol)) {
        return std::unexpected(DispatchError::invalid_quality_context("quality protocol version was not negotiated"));
    }
    // Checked even for requests without dimensions, so a session lacking its launch size gets no
    // live quality change at all.
    if (context.launch_width == 0 || context.launch_height == 0) {
        return std::unexpected(DispatchError::invalid_quality_context("active launch dimensions are missing"));
    }
    // A request for bitrate and frame rate only is done here and does not need negotiated
    // dimensions.
    if (!request.dimensions) return {};
    if (!context.dimensions_negotiated) {
        return std::unexpected(DispatchError::invalid_quality_context("live quality dimensions were not negotiated"));
    }
    const auto [width, height] = *request.dimensions;
    // Each side is limited separately; asking for exactly the launch size is allowed.
    if (width > context.launch_width || height > context.launch_height) {
        return std::unexpected(DispatchError::invalid_quality_context("requested dimensions exceed the active launch"));
    }
    // Cross-multiplying compares the two ratios without division or rounding, and widening first
    // keeps the product from being cut to a narrower type. For a 1920x1080 launch and a 1280x720
    // request both products are 1382400, so the shapes are equal.
    const std::uint64_t p = std::uint64_t{width} * context.launch_height;
    const std::uint64_t q = std::uint64_t{height} * context.launch_width;
    // Subtracts the smaller from the larger, as the unsigned difference would otherwise wrap.
    const std::uint64_t difference = p > q ? p - q : q - p;
    // Refuses a difference above 1 % of the larger product. With a 1920x1080 launch, 1280x714
    // gives 1382400 and 1370880, and 1152000 is not above 1382400, so it passes. 1280x700 gives a
    // difference of 38400, and 3840000 is above it, so it is refused.
    if (100 * difference > std::max(p, q)) {
        return std::unexpected(
            DispatchError::invalid_quality_context("requested dimensions do not preserve the launch aspect ratio"));
    }
    return {};
}

std::expected<Disposition::Kind, DispatchError> live_quality(const Message::LiveQuality& request,
                                                             GameStreamQualityProtocol protocol,
                                                             const GameStreamQualityContext& context) {
    if (auto checked = check_live_quality(request, protocol, context); !checked) {
        return std::unexpected(checked.error());
    }
    // The protocol is passed on so that the caller can still tell which version the request used.
    return Disposition::Quality{request.bitrate_kbps, request.frame_rate, request.dimensions, protocol};
}

// The flag separates an explicit IDR request (true) from a media-ready message (false), both
// towards the handler and in the disposition. The disposition is returned only once the handler
// has accepted the latch.
std::expected<Disposition::Kind, DispatchError> latch_keyframe(GuardedControlSink& sink, bool idr_request) {
    if (auto latched = sink.handler().latch_idr(sink.session_id(), idr_request); !latched) {
        return std::unexpected(DispatchError::backend(latched.error()));
    }
    return Disposition::KeyframeLatched{idr_request};
}

}  // namespace

std::expected<GameStreamControlDisposition, GameStreamControlDispatchError> dispatch_game_stream_control(
    const GameStreamControlMessage& message, const GameStreamQualityContext& quality_context,
    GuardedControlSink& sink) {
    // Every branch returns the same expected type, so errors from conversion, quality checks and
    // the backend all leave through the single check after the visit.
    auto kind = std::visit(
        [&](const auto& body) -> std::expected<Disposition::Kind, DispatchError> {
            using T = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<T, Message::MediaReady>) {
                return latch_keyframe(sink, false);
            } else if constexpr (std::is_same_v<T, Message::IdrRequest>) {
                return latch_keyframe(sink, true);
            } else if constexpr (std::is_same_v<T, GameStreamInputMessage>) {
                auto event = convert_input(body);
                if (!event) return std::unexpected(event.error());
                // Reached only after a successful conversion, so the sink never receives an input
                // that was refused. The event stays with the sink; the disposition merely says
                // that there was one.
                sink.retain_input(std::move(*event));
                return Disposition::Input{};
            } else if constexpr (std::is_same_v<T, Message::QualityV1>) {
                // The first version carries no dimensions and is not checked against the quality
                // context.
                return Disposition::Quality{body.bitrate_kbps, body.frame_rate, std::nullopt,
                                            GameStreamQualityProtocol::V1};
            } else if constexpr (std::is_same_v<T, Message::QualityV2>) {
                return live_quality(body, GameStreamQualityProtocol::V2, quality_context);
            } else if constexpr (std::is_same_v<T, Message::QualityV3>) {
                return live_quality(body, GameStreamQualityProtocol::V3, quality_context);
            } else if constexpr (std::is_same_v<T, Message::Heartbeat>) {
                return Disposition::Heartbeat{};
            } else if constexpr (std::is_same_v<T, Message::Terminate>) {
                return Disposition::Terminate{};
            } else if constexpr (std::is_same_v<T, Message::DisplayModesRequest>) {
                return Disposition::DisplayModes{};
            } else {
                // Guards the last branch in the same way as in convert_input: a new message type
                // has to get its own branch before this compiles.
                static_assert(std::is_same_v<T, Message::DisplayResolutionRequest>);
                return Disposition::DisplayResolution{body.dimensions};
            }
        },
        message.body);
    if (!kind) return std::unexpected(kind.error());
    // The sequence goes back with the disposition so that the caller can relate it to the message;
    // errors do not carry it.
    return GameStreamControlDisposition{.sequence = message.sequence, .kind = std::move(*kind)};
}

}  // namespace lumaris::service
