/*
 * Checks the STUN Binding codec byte by byte: the request that goes out, the randomness of
 * transaction ids, and the decoding of XOR-MAPPED-ADDRESS from an answer. The helpers build
 * answers in layers: success_header gives an empty message, ipv4_value gives a masked address, and
 * with_attribute appends a value and rewrites the length. The refusal tests start from a
 * well-formed value or message and damage one aspect of it, so that each case exercises a single
 * rule.
 */
#include "gamestream/stun_message.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace lumaris::service::gamestream::stun {
namespace {

using boost::asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

// All bytes differ, so an id byte used at the wrong position in the IPv6 mask changes the decoded
// address.
const TransactionId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// An attribute value for 203.0.113.5:40000 as a server would encode it.
Bytes ipv4_value() {
    // The port is masked with the upper half of the cookie: 40000 is 0x9C40, which becomes 0xBD52
    // on the wire.
    const std::uint16_t port = 40000 ^ 0x2112;
    const std::uint32_t address = (203u << 24 | 0u << 16 | 113u << 8 | 5u) ^ kMagicCookie;
    return {0,
            1,
            static_cast<std::uint8_t>(port >> 8),
            static_cast<std::uint8_t>(port),
            static_cast<std::uint8_t>(address >> 24),
            static_cast<std::uint8_t>(address >> 16),
            static_cast<std::uint8_t>(address >> 8),
            static_cast<std::uint8_t>(address)};
}

// The message must already hold a complete header, because the length is computed from its size
// and written into bytes 2 and 3. It is taken by value, so the caller's copy stays as it was.
Bytes with_attribute(Bytes message, std::uint16_t type, const Bytes& value) {
    message.insert(message.end(),
                   {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                    static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())});
    message.insert(message.end(), value.begin(), value.end());
    // Pads to a multiple of 4: a value of 3 bytes gets 1 more, one of 8 gets none. The attribute's
    // own length, written above, leaves the padding out.
    message.resize(message.size() + (4 - value.size() % 4) % 4);
    // The message length counts everything after the header, padding included. One 8-byte value
    // gives 4 + 8 = 12, and a second call counts both attributes.
    const auto length = message.size() - kHeaderSize;
    message[2] = static_cast<std::uint8_t>(length >> 8);
    message[3] = static_cast<std::uint8_t>(length);
    return message;
}

// The length is zero, which is right for a message without attributes; with_attribute updates it.
Bytes success_header(const TransactionId& id = kId) {
    Bytes header = {0x01, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42};
    header.insert(header.end(), id.begin(), id.end());
    return header;
}

TEST(StunMessage, BindingRequestIsTwentyBytesWithCookieAndId) {
    const auto request = binding_request(kId);
    const Bytes expected = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(Bytes(request.begin(), request.end()), expected);
}

TEST(StunMessage, TransactionIdsAreFreshRandomBytes) {
    std::set<TransactionId> seen;
    for (int k = 0; k < 64; ++k) {
        const auto id = new_transaction_id();
        ASSERT_TRUE(id.has_value());
        seen.insert(*id);
    }
    // The set drops duplicates, so 64 entries mean that no id was repeated.
    EXPECT_EQ(seen.size(), 64u);
}

TEST(StunMessage, XorMappedAddressDecodesIpv4AndIpv6) {
    EXPECT_EQ(parse_xor_mapped_address(ipv4_value(), kId),
              udp::endpoint(boost::asio::ip::make_address("203.0.113.5"), 40000));

    // 2001:db8::1 masked with the cookie and the transaction id.
    const auto address = boost::asio::ip::make_address_v6("2001:db8::1").to_bytes();
    const std::array<std::uint8_t, 4> cookie = {0x21, 0x12, 0xA4, 0x42};
    // Family 2 is IPv6. Port 9 masked with 0x2112 is 0x211B.
    Bytes value = {0, 2, static_cast<std::uint8_t>((9 ^ 0x2112) >> 8), static_cast<std::uint8_t>(9 ^ 0x2112)};
    // The first four address bytes are masked with the cookie and the other twelve with the
    // transaction id, so address byte 4 pairs with kId[0].
    for (std::size_t k = 0; k < 16; ++k) value.push_back(address[k] ^ (k < 4 ? cookie[k] : kId[k - 4]));
    EXPECT_EQ(parse_xor_mapped_address(value, kId), udp::endpoint(boost::asio::ip::make_address("2001:db8::1"), 9));
}

TEST(StunMessage, XorMappedAddressRefusesMalformedValues) {
    struct Case {
        const char* name;
        Bytes value;
    };
    auto reserved = ipv4_value();
    reserved[0] = 1;
    auto ipv6_family_short = ipv4_value();
    // Family 2 calls for a 16-byte address, but only 4 address bytes follow the port.
    ipv6_family_short[1] = 2;
    auto unknown_family = ipv4_value();
    unknown_family[1] = 3;
    auto port_zero = ipv4_value();
    // 0x2112 masked with itself decodes to port 0.
    port_zero[2] = 0x21;
    port_zero[3] = 0x12;
    auto too_long = ipv4_value();
    too_long.push_back(0);
    const Case cases[] = {
        {"empty", {}},
        {"three bytes", {0, 1, 0}},
        {"reserved byte set", reserved},
        {"family 2 with 8 bytes", ipv6_family_short},
        {"family 3", unknown_family},
        {"port decodes to 0", port_zero},
        {"IPv4 with 9 bytes", too_long},
    };
    for (const auto& c : cases) EXPECT_FALSE(parse_xor_mapped_address(c.value, kId)) << c.name;
}

TEST(StunMessage, BindingSuccessTakesTheFirstXorMappedAddress) {
    const Bytes software = {'c', 'o', 't'};  // padded to 4
    // The 3-byte value puts padding before the address attribute. The parser has to step over 4 +
    // 3 + 1 = 8 bytes to find the next attribute.
    auto answer = with_attribute(success_header(), 0x8022, software);
    answer = with_attribute(answer, kXorMappedAddress, ipv4_value());
    EXPECT_EQ(parse_binding_success(answer, kId), udp::endpoint(boost::asio::ip::make_address("203.0.113.5"), 40000));

    // Bytes past the declared length are not read.
    auto trailing = with_attribute(success_header(), 0x8022, software);
    // The declared length is 8 here. Appending the address raises it to 20, so the old value is
    // written back to leave the address outside the message.
    const auto declared = trailing.size() - kHeaderSize;
    trailing = with_attribute(trailing, kXorMappedAddress, ipv4_value());
    trailing[2] = static_cast<std::uint8_t>(declared >> 8);
    trailing[3] = static_cast<std::uint8_t>(declared);
    EXPECT_FALSE(parse_binding_success(trailing, kId));
}

TEST(StunMessage, BindingSuccessRefusesOtherMessages) {
    const auto valid = with_attribute(success_header(), kXorMappedAddress, ipv4_value());
    struct Case {
        const char* name;
        Bytes message;
    };
    auto request_type = valid;
    request_type[1] = 0x01 - 1;
    auto other_cookie = valid;
    other_cookie[4] = 0;
    auto other_id = valid;
    other_id[19] ^= 0xFF;
    auto odd_length = valid;
    // Raises the length from 12 to 13 and adds a byte to match, so the datagram is long enough and
    // only the multiple-of-4 rule is broken.
    odd_length[3] += 1;
    odd_length.push_back(0);
    auto overlong = valid;
    // 16 is still a multiple of 4, but only 12 bytes follow the header.
    overlong[3] += 4;
    auto attribute_crosses_end = valid;
    // The attribute claims 12 value bytes where 8 remain, while the message length stays correct.
    attribute_crosses_end[kHeaderSize + 3] = 12;
    Bytes short_header(valid.begin(), valid.begin() + 19);
    const Case cases[] = {
        {"shorter than a header", short_header},
        {"binding request", request_type},
        {"other cookie", other_cookie},
        {"other transaction id", other_id},
        {"length not a multiple of 4", odd_length},
        {"length beyond the datagram", overlong},
        {"attribute crosses the end", attribute_crosses_end},
        {"no attribute", success_header()},
        {"only another attribute", with_attribute(success_header(), 0x0001, ipv4_value())},
    };
    // The undamaged message has to parse, or the refusals below would prove nothing.
    ASSERT_TRUE(parse_binding_success(valid, kId));
    for (const auto& c : cases) EXPECT_FALSE(parse_binding_success(c.message, kId)) << c.name;
}

}  // namespace
}  // namespace lumaris::service::gamestream::stun
