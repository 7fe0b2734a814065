/*
 * Finds out which registered session a control datagram belongs to by checking its tag against
 * every session's key. verify authenticates, classifies the sequence and returns a packet holding
 * the prepared replay state; commit later writes that state into the session. The two share the
 * entry through a weak reference, so removing the key in between turns the write into nothing.
 */
#include "gamestream_control_auth/control_auth.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "gamestream_control_messages/control_message.hpp"
#include "gamestream_control_messages/control_sequence.hpp"

namespace lumaris::service {

VerifiedControlPacket::VerifiedControlPacket(std::vector<std::uint8_t> plaintext, ControlReplayDecision decision,
                                             std::weak_ptr<SessionAuthState> session, GameStreamSessionId session_id,
                                             std::uint32_t sequence)
    : plaintext_(std::move(plaintext)),
      decision_(decision),
      session_(std::move(session)),
      session_id_(session_id),
      sequence_(sequence) {}

CommittedControlPacket VerifiedControlPacket::commit() && {
    // Replaces the whole replay state with the one prepared in verify. Commit a packet before
    // verifying the next one of the same session, or the older snapshot overwrites what was
    // accepted in between.
    if (const auto session = session_.lock()) session->replay = decision_.next;
    return CommittedControlPacket{.plaintext = std::move(plaintext_),
                                  .session_id = session_id_,
                                  .sequence = sequence_,
                                  .fresh = decision_.fresh,
                                  .first = decision_.first};
}

std::expected<void, GameStreamControlAuthError> GameStreamControlAuth::register_key(
    GameStreamSessionId session_id, const SecretBytes<32>& control_secret) {
    if (session_id == 0) return std::unexpected(Error::of(Error::Kind::ZeroSessionId));
    if (find(session_id) != nullptr) return std::unexpected(Error::session_already_registered(session_id));
    const auto key = derive_control_mac_key(control_secret);
    for (const auto& entry : entries_) {
        // Two sessions with the same key would both match each other's packets, and verify would
        // refuse them all as ambiguous.
        if (entry.state->mac_key == key) return std::unexpected(Error::duplicate_mac_key(session_id, entry.session_id));
    }
    entries_.push_back(Entry{session_id, std::make_shared<SessionAuthState>(key)});
    return {};
}

void GameStreamControlAuth::remove_key(GameStreamSessionId session_id) {
    std::erase_if(entries_, [&](const Entry& entry) { return entry.session_id == session_id; });
}

// The pointer belongs to the table and is good until the key is removed; adding entries does not
// move the state it points to.
const SessionAuthState* GameStreamControlAuth::find(GameStreamSessionId session_id) const {
    const auto found = std::ranges::find(entries_, session_id, &Entry::session_id);
    return found == entries_.end() ? nullptr : found->state.get();
}

std::expected<VerifiedControlPacket, GameStreamControlAuthError> GameStreamControlAuth::verify(
    std::span<const std::uint8_t> datagram) {
    if (datagram.size() > kMaxControlDatagram) return std::unexpected(Error::packet_too_long(datagram.size()));
    // Must precede the split below, where the subtraction would wrap for a datagram shorter than a
    // tag.
    if (datagram.size() < kMinControlDatagram) return std::unexpected(Error::of(Error::Kind::PacketTooShort));
    if (entries_.empty()) return std::unexpected(Error::of(Error::Kind::NoSession));

    const auto plaintext = datagram.first(datagram.size() - kControlTagSize);
    const auto received_tag = datagram.last(kControlTagSize);
    std::size_t matches = 0;
    std::size_t matched = 0;
    for (std::size_t index = 0; index < entries_.size(); ++index) {
        const auto tag = entries_[index].state->mac.tag(plaintext);
        // CRYPTO_memcmp takes the same time wherever the tags differ.
        const std::size_t equal = CRYPTO_memcmp(tag.data(), received_tag.data(), tag.size()) == 0;
        matches += equal;
        // Selected without a branch on the comparison.
        const std::size_t select = std::size_t{0} - equal;
        // The mask is all ones on a match and zero otherwise. If only entry 1 of three matches,
        // matched goes 0, 1, 1.
        matched = (index & select) | (matched & ~select);
    }
    if (matches == 0) return std::unexpected(Error::of(Error::Kind::NoSession));
    if (matches > 1) return std::unexpected(Error::of(Error::Kind::AmbiguousSession));

    const Entry& entry = entries_[matched];
    const std::uint32_t sequence = control_sequence_of(plaintext);
    const auto decision = classify_control_replay(entry.state->replay, sequence);
    // Reached for a sequence 64 or more behind the highest, such as 36 after 100. A duplicate
    // inside the window passes with fresh set to false.
    if (!decision) return std::unexpected(Error::sequence_already_accepted(sequence, entry.session_id));
    return VerifiedControlPacket(std::vector<std::uint8_t>(plaintext.begin(), plaintext.end()), *decision, entry.state,
                                 entry.session_id, sequence);
}

}  // namespace lumaris::service
