#pragma once

// STUN Binding requests of the engine's own (no credentials) and the answers to them. A STUN server answers with a
// success; an ICE agent answers an unauthenticated request with an error, which times the path as well. Internal.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace lumaris::webrtc {

using StunTransactionId = std::array<std::uint8_t, 12>;

enum class StunAnswer { Success, Error };

StunTransactionId newStunTransactionId();

// The header (type 0x0001, the magic cookie and the transaction id) and a FINGERPRINT, without
// which an ICE agent takes the request for media and drops it.
std::array<std::uint8_t, 28> stunBindingRequest(const StunTransactionId& id);

// The FINGERPRINT value of a message whose bytes before the attribute are `message`, its
// header length already counting the attribute.
std::uint32_t stunFingerprint(std::span<const std::uint8_t> message);

// What a datagram answers to the Binding request with `id`: nothing when it is not a
// well-formed Binding success or error response carrying that id.
std::optional<StunAnswer> stunBindingAnswer(std::span<const std::uint8_t> datagram, const StunTransactionId& id);

}  // namespace lumaris::webrtc
