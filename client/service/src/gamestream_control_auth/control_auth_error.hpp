/*
 * Describes why a control packet, a response or a key registration was refused, as a small value
 * made of a kind and two numbers. The constructor is private, so errors come from the named
 * factories, and text is produced only when message() is called.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumaris::service {

class GameStreamControlAuthError {
public:
    // A new kind also needs its own case in message(), which otherwise returns an empty string for
    // it.
    enum class Kind {
        PacketTooLong,
        PacketTooShort,
        ResponseTooLong,
        NoSession,
        AmbiguousSession,
        WrongSession,
        SequenceAlreadyAccepted,
        ZeroSessionId,
        SessionAlreadyRegistered,
        DuplicateMacKey,
    };

    static GameStreamControlAuthError packet_too_long(std::size_t length);
    static GameStreamControlAuthError response_too_long(std::size_t length);
    static GameStreamControlAuthError wrong_session(std::uint32_t found, std::uint32_t expected);
    static GameStreamControlAuthError sequence_already_accepted(std::uint32_t sequence, std::uint32_t session_id);
    static GameStreamControlAuthError session_already_registered(std::uint32_t session_id);
    static GameStreamControlAuthError duplicate_mac_key(std::uint32_t new_session_id,
                                                        std::uint32_t existing_session_id);
    // PacketTooShort, NoSession, AmbiguousSession, ZeroSessionId.
    static GameStreamControlAuthError of(Kind kind) { return GameStreamControlAuthError(kind); }

    Kind kind() const { return kind_; }
    std::string message() const;

    // Compares the numbers too: two PacketTooLong errors for different lengths are unequal.
    friend bool operator==(const GameStreamControlAuthError&, const GameStreamControlAuthError&) = default;

private:
    explicit GameStreamControlAuthError(Kind kind) : kind_(kind) {}
    static GameStreamControlAuthError with(Kind kind, std::size_t first, std::size_t second = 0);

    Kind kind_;
    // Stays zero for kinds made with of(), so these compare equal by kind.
    std::size_t first_ = 0;
    std::size_t second_ = 0;
};

}  // namespace lumaris::service
