/*
 * Builds STUN Binding Requests and reads the mapped address out of the replies. A caller draws a
 * transaction id, sends the request made from it and passes the same id to the parser, which needs
 * it both to match the reply and to unmask an IPv6 address. Parsing reads the datagram in place
 * and answers nothing on a mismatch.
 */
#include "gamestream/stun_message.hpp"

#include <algorithm>

#include "gamestream/random_bytes.hpp"

namespace lumaris::service::gamestream::stun {

namespace {

using boost::asio::ip::udp;

// Reads network byte order without a bounds check, so the caller must already know that at + 1 is
// inside the span.
std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(read_u16(bytes, at)) << 16 | read_u16(bytes, at + 2);
}

std::array<std::uint8_t, 4> cookie_bytes() {
    return {kMagicCookie >> 24, kMagicCookie >> 16 & 0xFF, kMagicCookie >> 8 & 0xFF, kMagicCookie & 0xFF};
}

}  // namespace

std::expected<TransactionId, std::string> new_transaction_id() {
    TransactionId id{};
    if (auto filled = random_bytes(id); !filled) return std::unexpected(filled.error().message());
    return id;
}

std::array<std::uint8_t, kHeaderSize> binding_request(const TransactionId& id) {
    std::array<std::uint8_t, kHeaderSize> request{};
    request[0] = kBindingRequest >> 8;
    request[1] = kBindingRequest & 0xFF;
    // Bytes 2 and 3 keep their zero, which is the length field of a message without attributes.
    std::ranges::copy(cookie_bytes(), request.begin() + 4);
    std::ranges::copy(id, request.begin() + 8);
    return request;
}

std::optional<udp::endpoint> parse_xor_mapped_address(std::span<const std::uint8_t> value, const TransactionId& id) {
    if (value.size() < 4 || value[0] != 0) return std::nullopt;
    // The port is masked with the cookie's upper half: 0x211B on the wire gives 0x211B ^ 0x2112 =
    // 9.
    const auto port = static_cast<std::uint16_t>(read_u16(value, 2) ^ (kMagicCookie >> 16));
    if (port == 0) return std::nullopt;
    const std::uint8_t family = value[1];
    if (family == 1 && value.size() == 8) {
        return udp::endpoint(boost::asio::ip::address_v4(read_u32(value, 4) ^ kMagicCookie), port);
    }
    if (family == 2 && value.size() == 20) {
        boost::asio::ip::address_v6::bytes_type address{};
        const auto cookie = cookie_bytes();
        for (std::size_t k = 0; k < address.size(); ++k) {
            // The 16 mask bytes are the cookie followed by the id, so k = 4 takes id[0] and k = 15
            // takes id[11].
            const std::uint8_t mask = k < 4 ? cookie[k] : id[k - 4];
            address[k] = static_cast<unsigned char>(value[4 + k] ^ mask);
        }
        return udp::endpoint(boost::asio::ip::address_v6(address), port);
    }
    return std::nullopt;
}

std::optional<udp::endpoint> parse_binding_success(std::span<const std::uint8_t> datagram, const TransactionId& id) {
    if (datagram.size() < kHeaderSize) return std::nullopt;
    if (read_u16(datagram, 0) != kBindingSuccess || read_u32(datagram, 4) != kMagicCookie) return std::nullopt;
    if (!std::ranges::equal(datagram.subspan(8, id.size()), id)) return std::nullopt;
    const std::size_t declared = read_u16(datagram, 2);
    // The header size check above keeps this subtraction from wrapping. Bytes beyond the declared
    // length are ignored.
    if (declared % 4 != 0 || declared > datagram.size() - kHeaderSize) return std::nullopt;

    const std::size_t end = kHeaderSize + declared;
    std::size_t at = kHeaderSize;
    while (at + 4 <= end) {
        const std::uint16_t type = read_u16(datagram, at);
        const std::size_t length = read_u16(datagram, at + 2);
        if (at + 4 + length > end) break;
        if (type == kXorMappedAddress) return parse_xor_mapped_address(datagram.subspan(at + 4, length), id);
        // Padding to 4 bytes is not counted in the length, so a value of 5 bytes moves on by 4 + 8
        // = 12.
        at += 4 + (length + 3) / 4 * 4;
    }
    return std::nullopt;
}

}  // namespace lumaris::service::gamestream::stun
