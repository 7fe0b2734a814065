#pragma once

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

// STUN Binding transactions (RFC 5389) as the host and the native receiver use them: a bare
// Binding Request, and the XOR-MAPPED-ADDRESS of its success response.
namespace lumaris::service::gamestream::stun {

using TransactionId = std::array<std::uint8_t, 12>;

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;

// 12 bytes from the operating system's random source, or that source's error text.
std::expected<TransactionId, std::string> new_transaction_id();

// Type 0x0001, length 0, the magic cookie and the transaction id; no attributes.
std::array<std::uint8_t, kHeaderSize> binding_request(const TransactionId& id);

// Decodes one XOR-MAPPED-ADDRESS attribute value: IPv4 (family 1, exactly 8 bytes) or IPv6
// (family 2, exactly 20 bytes). Any other form, a reserved byte other than 0, or a decoded
// port of 0 answers nothing.
std::optional<boost::asio::ip::udp::endpoint> parse_xor_mapped_address(std::span<const std::uint8_t> value,
                                                                       const TransactionId& id);

// The mapped address of a Binding Success Response to the request `id`: the right type,
// cookie and transaction id, a declared length that is a multiple of 4 and fits what was
// received, and a first XOR-MAPPED-ADDRESS attribute that decodes. Anything else answers nothing.
std::optional<boost::asio::ip::udp::endpoint> parse_binding_success(std::span<const std::uint8_t> datagram,
                                                                    const TransactionId& id);

}  // namespace lumaris::service::gamestream::stun
