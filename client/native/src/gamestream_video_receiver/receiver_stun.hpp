#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "gamestream/stun_message.hpp"
#include "gamestream_video_receiver/receiver_documents.hpp"

namespace lumaris::native {

// The receiver takes a Binding Success Response to `id` from the first XOR-MAPPED-ADDRESS
// attribute that decodes to an IPv4 address, passing over IPv6 ones; its message length must
// not be 0. Nothing for any other datagram.
inline std::optional<std::pair<Ipv4, std::uint16_t>> stun_answer_ipv4(
    std::span<const std::uint8_t> datagram, const service::gamestream::stun::TransactionId& id) {
    namespace stun = service::gamestream::stun;
    const auto be16 = [&](std::size_t at) { return static_cast<std::uint16_t>(datagram[at] << 8 | datagram[at + 1]); };
    const auto be32 = [&](std::size_t at) { return std::uint32_t{be16(at)} << 16 | be16(at + 2); };
    if (datagram.size() < stun::kHeaderSize || be16(0) != stun::kBindingSuccess || be32(4) != stun::kMagicCookie ||
        !std::equal(id.begin(), id.end(), datagram.begin() + 8)) {
        return std::nullopt;
    }
    const std::size_t length = be16(2);
    if (length == 0 || length % 4 != 0 || length > datagram.size() - stun::kHeaderSize) return std::nullopt;
    const std::size_t end = stun::kHeaderSize + length;
    for (std::size_t at = stun::kHeaderSize; at + 4 <= end;) {
        const std::size_t value = at + 4;
        const std::size_t value_length = be16(at + 2);
        if (value + value_length > end) break;
        if (be16(at) == stun::kXorMappedAddress) {
            const auto mapped = stun::parse_xor_mapped_address(datagram.subspan(value, value_length), id);
            if (mapped && mapped->address().is_v4()) {
                return std::pair{mapped->address().to_v4().to_uint(), mapped->port()};
            }
        }
        at = value + (value_length + 3) / 4 * 4;
    }
    return std::nullopt;
}

}  // namespace lumaris::native
