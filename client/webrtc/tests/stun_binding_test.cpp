/*
 * Checks both directions of a STUN binding exchange at byte level: the request built for a
 * transaction id, and the classification of datagrams as success, error or no answer to that
 * request.
 */
#include "stun_binding.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace lumaris::webrtc {
namespace {

TEST(StunBinding, RequestIsTheHeaderAndAFingerprint) {
    const StunTransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const auto request = stunBindingRequest(id);
    // In network byte order: type 0x0001 for a binding request, length 8, the magic cookie
    // 0x2112A442 and the twelve bytes of the id. The length leaves out the 20-byte header and
    // counts the fingerprint, four bytes of attribute header and four of value.
    const std::vector<std::uint8_t> header = {0x00, 0x01, 0, 8, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                                              3,    4,    5, 6, 7,    8,    9,    10,   11, 12};
    EXPECT_EQ(std::vector<std::uint8_t>(request.begin(), request.begin() + 20), header);
    // CRC-32 of the header, 0x0874ac82, XOR 0x5354554e.
    EXPECT_EQ(std::vector<std::uint8_t>(request.begin() + 20, request.end()),
              (std::vector<std::uint8_t>{0x80, 0x28, 0, 4, 0x5b, 0x20, 0xf9, 0xcc}));
    // Answers are matched by transaction id, so two requests must not share one.
    EXPECT_NE(newStunTransactionId(), newStunTransactionId());
}

TEST(StunBinding, OnlyWellFormedAnswersToTheRequestCount) {
    const StunTransactionId id{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    // A header of `type` and `length` for `id`, followed by `length` bytes of attributes.
    const auto message = [&](std::uint16_t type, std::uint16_t length, std::uint32_t cookie = 0x2112A442,
                             StunTransactionId transaction = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}) {
        std::vector<std::uint8_t> bytes = {
            static_cast<std::uint8_t>(type >> 8),    static_cast<std::uint8_t>(type),
            static_cast<std::uint8_t>(length >> 8),  static_cast<std::uint8_t>(length),
            static_cast<std::uint8_t>(cookie >> 24), static_cast<std::uint8_t>(cookie >> 16),
            static_cast<std::uint8_t>(cookie >> 8),  static_cast<std::uint8_t>(cookie)};
        bytes.insert(bytes.end(), transaction.begin(), transaction.end());
        // The attributes are zero bytes. The first two cases are still recognised, so the
        // classification needs no particular attribute.
        bytes.resize(bytes.size() + length);
        return bytes;
    };
    // The header announces 12 bytes of attributes but 11 follow.
    auto truncated = message(0x0101, 12);
    truncated.pop_back();
    struct Case {
        const char* name;
        std::vector<std::uint8_t> datagram;
        std::optional<StunAnswer> expected;
    };
    // The rejected rows stay close to a valid answer: the foreign id differs in its last byte, the
    // wrong cookie by one, a length of 6 is not a multiple of four, and 19 bytes are one short of
    // a header.
    const Case cases[] = {
        {"success", message(0x0101, 12), StunAnswer::Success},
        {"error", message(0x0111, 16), StunAnswer::Error},
        {"another transaction", message(0x0101, 12, 0x2112A442, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 8}), std::nullopt},
        {"no magic cookie", message(0x0101, 12, 0x2112A443), std::nullopt},
        {"a request", message(0x0001, 0), std::nullopt},
        {"an indication", message(0x0011, 0), std::nullopt},
        {"shorter than its length", truncated, std::nullopt},
        {"length not in words", message(0x0101, 6), std::nullopt},
        {"shorter than a header", std::vector<std::uint8_t>(19), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(stunBindingAnswer(c.datagram, id), c.expected) << c.name;
}

}  // namespace
}  // namespace lumaris::webrtc
