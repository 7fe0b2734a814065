/*
 * Builds STUN Binding requests and classifies the answers to them, as pure byte work without a
 * socket. A request is a 20-byte header and an 8-byte fingerprint attribute, 28 bytes in all, with
 * multi-byte fields in big-endian order. The transaction id ties the two directions together: the
 * caller makes one, sends it in the request and passes the same one in when it checks a datagram.
 */
#include "stun_binding.hpp"

#include <glib.h>

#include <algorithm>

namespace lumaris::webrtc {
namespace {

constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kBindingError = 0x0111;
constexpr std::uint16_t kFingerprint = 0x8028;
constexpr std::uint32_t kFingerprintXor = 0x5354554E;
constexpr std::size_t kHeaderSize = 20;
constexpr std::uint8_t kFingerprintSize = 8;

// Big-endian: the bytes 0x01 0x11 read as 0x0111. The caller makes sure that `at + 1` lies inside
// `bytes`.
std::uint16_t readU16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::uint32_t readU32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return (static_cast<std::uint32_t>(readU16(bytes, at)) << 16) | readU16(bytes, at + 2);
}

}  // namespace

StunTransactionId newStunTransactionId() {
    StunTransactionId id{};
    // Three 32-bit draws fill the 12 bytes.
    for (std::size_t at = 0; at < id.size(); at += 4) {
        const guint32 random = g_random_int();
        for (std::size_t byte = 0; byte < 4; ++byte) id[at + byte] = static_cast<std::uint8_t>(random >> (8 * byte));
    }
    return id;
}

std::uint32_t stunFingerprint(std::span<const std::uint8_t> message) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (const std::uint8_t byte : message) {
        crc ^= byte;
        // CRC-32, bit by bit: `0U - (crc & 1)` is all ones when the low bit is set and zero
        // otherwise, so the polynomial is mixed in only for a set bit, without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0U - (crc & 1)));
    }
    return ~crc ^ kFingerprintXor;
}

std::array<std::uint8_t, 28> stunBindingRequest(const StunTransactionId& id) {
    std::array<std::uint8_t, 28> request{static_cast<std::uint8_t>(kBindingRequest >> 8),
                                         static_cast<std::uint8_t>(kBindingRequest),
                                         0,
                                         kFingerprintSize,
                                         static_cast<std::uint8_t>(kMagicCookie >> 24),
                                         static_cast<std::uint8_t>(kMagicCookie >> 16),
                                         static_cast<std::uint8_t>(kMagicCookie >> 8),
                                         static_cast<std::uint8_t>(kMagicCookie)};
    std::ranges::copy(id, request.begin() + 8);
    // The checksum covers just the 20 header bytes, whose length field must already hold 8 for the
    // attribute that follows.
    const std::uint32_t fingerprint = stunFingerprint(std::span(request).first(kHeaderSize));
    // The attribute's own length is 4, since it counts the value and not the type and length
    // fields before it.
    const std::array<std::uint8_t, kFingerprintSize> attribute{static_cast<std::uint8_t>(kFingerprint >> 8),
                                                               static_cast<std::uint8_t>(kFingerprint),
                                                               0,
                                                               4,
                                                               static_cast<std::uint8_t>(fingerprint >> 24),
                                                               static_cast<std::uint8_t>(fingerprint >> 16),
                                                               static_cast<std::uint8_t>(fingerprint >> 8),
                                                               static_cast<std::uint8_t>(fingerprint)};
    std::ranges::copy(attribute, request.begin() + kHeaderSize);
    return request;
}

std::optional<StunAnswer> stunBindingAnswer(std::span<const std::uint8_t> datagram, const StunTransactionId& id) {
    // Every fixed-offset read below stays within these 20 bytes.
    if (datagram.size() < kHeaderSize) return std::nullopt;
    const std::uint16_t length = readU16(datagram, 2);
    // The length field excludes the header: 12 fits a datagram of 32 bytes exactly, while a
    // shorter or longer datagram is refused.
    if (length % 4 != 0 || kHeaderSize + length != datagram.size()) return std::nullopt;
    if (readU32(datagram, 4) != kMagicCookie || !std::ranges::equal(datagram.subspan(8, id.size()), id)) {
        return std::nullopt;
    }
    switch (readU16(datagram, 0)) {
        case kBindingSuccess:
            return StunAnswer::Success;
        case kBindingError:
            return StunAnswer::Error;
        default:
            return std::nullopt;
    }
}

}  // namespace lumaris::webrtc
