#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <array>
#include <cstdint>
#include <optional>

#include "gamestream/internet_address_with_port.hpp"

// STUN Binding (RFC 5389), all fields big-endian:
//   0 u16 type (0x0001 request, 0x0101 success) | 2 u16 attribute bytes | 4 u32 cookie 0x2112A442
//   8 12-byte transaction id | 20 attributes: u16 type, u16 length, value padded to 4 bytes
namespace lumaris::app {

using StunTransactionId = std::array<std::uint8_t, 12>;

// Drawn from the system's secure random source.
StunTransactionId newStunTransactionId();

// A Binding request without attributes: 20 bytes.
QByteArray buildStunBindingRequest(const StunTransactionId& transactionId);

// The first XOR-MAPPED-ADDRESS of a well-formed Binding success for `transactionId`; nothing for
// anything else (MAPPED-ADDRESS is not read). IPv6 addresses are written as eight unshortened
// groups of lower-case hexadecimal digits.
std::optional<InternetAddressWithPort> parseStunBindingResponse(QByteArrayView datagram,
                                                                const StunTransactionId& transactionId);

}  // namespace lumaris::app
