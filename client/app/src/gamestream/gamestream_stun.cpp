/*
 * Builds STUN Binding requests and reads the public address out of the replies. The caller draws a
 * transaction id, sends it in a request and passes the same id to the response parser, which uses
 * it both to match the reply and to unmask an IPv6 address. Parsing checks the header first, then
 * walks the attributes within the declared length. Malformed or unrelated input gives an empty
 * result.
 */
#include "gamestream/gamestream_stun.hpp"

#include <QRandomGenerator>
#include <QStringList>

#include <algorithm>
#include <cstring>

namespace lumaris::app {
namespace {

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr qsizetype kHeaderBytes = 20;

std::uint8_t byteAt(QByteArrayView bytes, qsizetype offset) {
    return static_cast<std::uint8_t>(bytes[offset]);
}

std::uint16_t u16At(QByteArrayView bytes, qsizetype offset) {
    // The bytes are combined by shifting, so the result does not depend on the machine's byte
    // order; callers must have checked that both bytes exist.
    return static_cast<std::uint16_t>((byteAt(bytes, offset) << 8) | byteAt(bytes, offset + 1));
}

std::uint32_t u32At(QByteArrayView bytes, qsizetype offset) {
    return (std::uint32_t{u16At(bytes, offset)} << 16) | u16At(bytes, offset + 2);
}

void appendU16(QByteArray& out, std::uint16_t value) {
    out.append(static_cast<char>(value >> 8));
    out.append(static_cast<char>(value & 0xFF));
}

std::optional<InternetAddressWithPort> parseXorMappedAddress(QByteArrayView value,
                                                             const StunTransactionId& transactionId) {
    if (value.size() < 4 || byteAt(value, 0) != 0) return std::nullopt;
    // The port is masked with the upper half of the cookie, 0x2112: wire value 0x3326 gives
    // 0x1234, which is port 4660.
    const int port = u16At(value, 2) ^ (kMagicCookie >> 16);
    if (port == 0) return std::nullopt;
    // The mask is the cookie in network byte order followed by the transaction id. IPv4 uses only
    // the first four bytes, IPv6 all sixteen.
    std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
    std::ranges::copy(transactionId, mask.begin() + 4);
    const std::uint8_t family = byteAt(value, 1);
    if (family == 1 && value.size() == 8) {
        QStringList octets;
        // Each octet is unmasked on its own: wire byte 0xE1 with mask 0x21 gives 0xC0, written as
        // 192.
        for (qsizetype i = 0; i < 4; ++i) octets.append(QString::number(byteAt(value, 4 + i) ^ mask[i]));
        return InternetAddressWithPort{octets.join(u'.'), port, false};
    }
    if (family == 2 && value.size() == 20) {
        QStringList groups;
        for (qsizetype i = 0; i < 16; i += 2) {
            // Two unmasked bytes form one group. It is printed without leading zeros, so 0x0DB8
            // becomes "db8" and zero becomes "0".
            const int group = ((byteAt(value, 4 + i) ^ mask[i]) << 8) | (byteAt(value, 5 + i) ^ mask[i + 1]);
            groups.append(QString::number(group, 16));
        }
        return InternetAddressWithPort{groups.join(u':'), port, true};
    }
    return std::nullopt;
}

}  // namespace

StunTransactionId newStunTransactionId() {
    std::array<quint32, 3> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    StunTransactionId id{};
    // Three 32-bit words fill the twelve bytes exactly. Their byte order is irrelevant because the
    // id is only ever compared and copied as bytes.
    std::memcpy(id.data(), words.data(), id.size());
    return id;
}

QByteArray buildStunBindingRequest(const StunTransactionId& transactionId) {
    QByteArray request;
    request.reserve(kHeaderBytes);
    appendU16(request, kBindingRequest);
    appendU16(request, 0);
    appendU16(request, kMagicCookie >> 16);
    appendU16(request, kMagicCookie & 0xFFFF);
    request.append(reinterpret_cast<const char*>(transactionId.data()), transactionId.size());
    return request;
}

std::optional<InternetAddressWithPort> parseStunBindingResponse(QByteArrayView datagram,
                                                                const StunTransactionId& transactionId) {
    // The size test must come first, since the reads after it index the fixed 20-byte header.
    if (datagram.size() < kHeaderBytes || u16At(datagram, 0) != kBindingSuccess || u32At(datagram, 4) != kMagicCookie) {
        return std::nullopt;
    }
    if (!std::ranges::equal(datagram.sliced(8, 12), transactionId,
                            [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
        return std::nullopt;
    }
    const qsizetype length = u16At(datagram, 2);
    // The declared length may be shorter than the datagram, in which case the extra bytes are
    // ignored; a length beyond the datagram is rejected.
    if (length % 4 != 0 || kHeaderBytes + length > datagram.size()) return std::nullopt;
    const qsizetype end = kHeaderBytes + length;
    for (qsizetype offset = kHeaderBytes; offset < end;) {
        if (offset + 4 > end) return std::nullopt;
        const std::uint16_t type = u16At(datagram, offset);
        const qsizetype valueLength = u16At(datagram, offset + 2);
        if (offset + 4 + valueLength > end) return std::nullopt;
        // The first match decides the result: if its value is malformed, later attributes are not
        // tried.
        if (type == kXorMappedAddress)
            return parseXorMappedAddress(datagram.sliced(offset + 4, valueLength), transactionId);
        // The length field excludes padding, so the step rounds up to four: a 5-byte value
        // advances 4 + 8 = 12 bytes.
        offset += 4 + (valueLength + 3) / 4 * 4;
    }
    return std::nullopt;
}

}  // namespace lumaris::app
