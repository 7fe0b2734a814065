/*
 * Builds the authentication errors and words them. Each factory stores its kind with up to two
 * numbers, and message() later puts those numbers into the text for that kind, so the order of
 * arguments in a factory and of placeholders in message() must agree.
 */
#include "gamestream_control_auth/control_auth_error.hpp"

#include <fmt/format.h>

#include "gamestream_control_messages/control_message.hpp"

namespace lumaris::service {

// What the two numbers mean depends on the kind alone; a kind that needs one leaves the second at
// zero.
GameStreamControlAuthError GameStreamControlAuthError::with(Kind kind, std::size_t first, std::size_t second) {
    GameStreamControlAuthError error(kind);
    error.first_ = first;
    error.second_ = second;
    return error;
}

// The limit is stored beside the length so that message() can print both.
GameStreamControlAuthError GameStreamControlAuthError::packet_too_long(std::size_t length) {
    return with(Kind::PacketTooLong, length, kMaxControlDatagram);
}

GameStreamControlAuthError GameStreamControlAuthError::response_too_long(std::size_t length) {
    return with(Kind::ResponseTooLong, length, kMaxControlPlaintext);
}

// The session that authenticated goes first and the expected one second; swapping them would
// reverse the statement in the message.
GameStreamControlAuthError GameStreamControlAuthError::wrong_session(std::uint32_t found, std::uint32_t expected) {
    return with(Kind::WrongSession, found, expected);
}

// The sequence goes first, then the session: 7 and 3 read as "control sequence 7 was already
// accepted for session 3".
GameStreamControlAuthError GameStreamControlAuthError::sequence_already_accepted(std::uint32_t sequence,
                                                                                 std::uint32_t session_id) {
    return with(Kind::SequenceAlreadyAccepted, sequence, session_id);
}

GameStreamControlAuthError GameStreamControlAuthError::session_already_registered(std::uint32_t session_id) {
    return with(Kind::SessionAlreadyRegistered, session_id);
}

// The session being refused comes first, the one already holding the key second.
GameStreamControlAuthError GameStreamControlAuthError::duplicate_mac_key(std::uint32_t new_session_id,
                                                                         std::uint32_t existing_session_id) {
    return with(Kind::DuplicateMacKey, new_session_id, existing_session_id);
}

std::string GameStreamControlAuthError::message() const {
    switch (kind_) {
        case Kind::PacketTooLong:
            return fmt::format("control packet is {} bytes; maximum is {}", first_, second_);
        case Kind::PacketTooShort:
            return "control packet is shorter than its authenticated header";
        case Kind::ResponseTooLong:
            return fmt::format("control response plaintext is {} bytes; maximum is {}", first_, second_);
        // verify uses this kind both when no session is registered and when no key matches, so the
        // text does not tell the two apart.
        case Kind::NoSession:
            return "control packet did not authenticate as an active session";
        case Kind::AmbiguousSession:
            return "control packet ambiguously authenticated as multiple sessions";
        case Kind::WrongSession:
            return fmt::format("control packet authenticated as session {}, not expected session {}", first_, second_);
        case Kind::SequenceAlreadyAccepted:
            return fmt::format("control sequence {} was already accepted for session {}", first_, second_);
        case Kind::ZeroSessionId:
            return "control session id zero is reserved and cannot be registered";
        case Kind::SessionAlreadyRegistered:
            return fmt::format("control session {} is already registered", first_);
        case Kind::DuplicateMacKey:
            return fmt::format("control session {} derives the same MAC key as active session {}", first_, second_);
    }
    // Reached only if kind_ holds a value outside the enumeration; each enumerator returns above.
    return {};
}

}  // namespace lumaris::service
