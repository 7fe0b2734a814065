#pragma once

// The receiver's one STUN Binding transaction: the request it sends and the XOR-MAPPED-ADDRESS
// it reads back. Kept in this one file so that it can give way to a shared STUN codec.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "gamestream/random_bytes.hpp"
#include "gamestream_video_receiver/receiver_documents.hpp"

namespace lumaris::native::stun {

inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
using TransactionId = std::array<std::uint8_t, 12>;

inline std::expected<TransactionId, service::CryptoError> new_transaction_id() {
    TransactionId id{};
    if (auto filled = service::random_bytes(id); !filled) return std::unexpected(filled.error());
    return id;
}

// Binding Request, no attributes.
inline std::array<std::uint8_t, kHeaderSize> binding_request(const TransactionId& id) {
    std::array<std::uint8_t, kHeaderSize> request = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    std::ranges::copy(id, request.begin() + 8);
    return request;
}

// The IPv4 address and port of a Binding Success Response to `id`, read from its first
// XOR-MAPPED-ADDRESS attribute that holds one; nothing for any other datagram.
inline std::optional<std::pair<Ipv4, std::uint16_t>> binding_response_ipv4(std::span<const std::uint8_t> datagram,
                                                                           const TransactionId& id) {
    const auto be16 = [&](std::size_t at) { return static_cast<std::uint16_t>(datagram[at] << 8 | datagram[at + 1]); };
    const auto be32 = [&](std::size_t at) { return std::uint32_t{be16(at)} << 16 | be16(at + 2); };
    if (datagram.size() < kHeaderSize || be16(0) != 0x0101 || be32(4) != kMagicCookie ||
        !std::equal(id.begin(), id.end(), datagram.begin() + 8)) {
        return std::nullopt;
    }
    const std::size_t length = be16(2);
    if (length == 0 || length % 4 != 0 || length > datagram.size() - kHeaderSize) return std::nullopt;
    const std::size_t end = kHeaderSize + length;
    for (std::size_t at = kHeaderSize; at + 4 <= end;) {
        const std::uint16_t type = be16(at);
        const std::size_t value_length = be16(at + 2);
        const std::size_t value = at + 4;
        if (value + value_length > end) break;
        constexpr std::uint16_t kXorMappedAddress = 0x0020;
        constexpr std::uint8_t kIpv4Family = 1;
        if (type == kXorMappedAddress && value_length == 8 && datagram[value] == 0 &&
            datagram[value + 1] == kIpv4Family) {
            const auto port = static_cast<std::uint16_t>(be16(value + 2) ^ (kMagicCookie >> 16));
            if (port != 0) return std::pair{be32(value + 4) ^ kMagicCookie, port};
        }
        at = value + (value_length + 3) / 4 * 4;
    }
    return std::nullopt;
}

}  // namespace lumaris::native::stun
