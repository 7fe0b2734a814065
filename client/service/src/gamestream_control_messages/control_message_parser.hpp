#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "gamestream_control_messages/control_message.hpp"
#include "gamestream_control_messages/control_message_error.hpp"

namespace lumaris::service {

// Parses an authenticated request plaintext (header and payload, no tag). Every type has an
// exact length; every field that has a range is checked here, except mouse buttons and key
// codes, which the dispatch judges.
std::expected<GameStreamControlMessage, GameStreamControlMessageError> parse_game_stream_control_message(
    std::span<const std::uint8_t> plaintext);

}  // namespace lumaris::service
