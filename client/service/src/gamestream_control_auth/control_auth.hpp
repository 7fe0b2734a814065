#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "gamestream_control_auth/control_auth_error.hpp"
#include "gamestream_control_auth/control_mac.hpp"
#include "gamestream_control_auth/control_replay_window.hpp"
#include "gamestream_session_guard/session_types.hpp"

namespace lumaris::service {

struct SessionAuthState {
    explicit SessionAuthState(const ControlMacKey& key) : mac_key(key), mac(key) {}

    ControlReplayState replay;
    ControlMacKey mac_key;
    ControlMac mac;  // keyed with mac_key
};

struct CommittedControlPacket {
    std::vector<std::uint8_t> plaintext;
    GameStreamSessionId session_id = 0;
    std::uint32_t sequence = 0;
    bool fresh = false;
    bool first = false;
};

// A datagram that authenticated as exactly one session, with the replay state that accepting
// it would write. Verification changes nothing; only `commit` records the sequence.
class VerifiedControlPacket {
public:
    std::span<const std::uint8_t> plaintext() const { return plaintext_; }
    GameStreamSessionId session_id() const { return session_id_; }
    std::uint32_t sequence() const { return sequence_; }
    bool fresh() const { return decision_.fresh; }
    bool first() const { return decision_.first; }

    // Writes the prepared replay state into the session's entry, unless the session has been
    // removed since, and hands the packet's contents back.
    CommittedControlPacket commit() &&;

private:
    friend class GameStreamControlAuth;
    VerifiedControlPacket(std::vector<std::uint8_t> plaintext, ControlReplayDecision decision,
                          std::weak_ptr<SessionAuthState> session, GameStreamSessionId session_id,
                          std::uint32_t sequence);

    std::vector<std::uint8_t> plaintext_;
    ControlReplayDecision decision_;
    std::weak_ptr<SessionAuthState> session_;
    GameStreamSessionId session_id_;
    std::uint32_t sequence_;
};

// The control actor's table of session keys and replay windows. Lives on the actor's task
// alone: no locking.
class GameStreamControlAuth {
public:
    using Error = GameStreamControlAuthError;

    std::expected<void, Error> register_key(GameStreamSessionId session_id, const SecretBytes<32>& control_secret);
    void remove_key(GameStreamSessionId session_id);

    // Tries every registered key without stopping at a match, so the time taken does not tell
    // which session, if any, the datagram belongs to.
    std::expected<VerifiedControlPacket, Error> verify(std::span<const std::uint8_t> datagram);

    // The session's entry, for protecting its answers; null when it is not registered.
    const SessionAuthState* find(GameStreamSessionId session_id) const;

private:
    struct Entry {
        GameStreamSessionId session_id = 0;
        std::shared_ptr<SessionAuthState> state;
    };
    std::vector<Entry> entries_;
};

}  // namespace lumaris::service
