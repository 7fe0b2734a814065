/*
 * Splits address text into host and port, reads IPv4 literals and sorts public ones from the rest,
 * working on the text alone without any name lookup.
 */
#include "connection/gamestream_address.hpp"

#include <arpa/inet.h>

namespace lumaris::app {
namespace {

// An optionally signed decimal integer of ASCII digits that fits an int.
std::optional<int> parseInteger(QStringView text) {
    bool parsed = false;
    const int value = text.toInt(&parsed, 10);
    if (!parsed) return std::nullopt;
    // `toInt` settles the range and this loop the characters, so " 80" is refused however the
    // conversion treats spaces.
    for (qsizetype index = 0; index < text.size(); ++index) {
        const QChar character = text[index];
        const bool sign = index == 0 && (character == u'+' || character == u'-');
        if (!sign && (character < u'0' || character > u'9')) return std::nullopt;
    }
    return value;
}

}  // namespace

GameStreamHostPort splitGameStreamAddress(const QString& address, int defaultPort) {
    const qsizetype colon = address.lastIndexOf(u':');
    // ":80" and "host:" stay whole and get the default port. The number's range is left to the
    // caller: "host:-1" yields port -1.
    if (colon > 0 && colon < address.size() - 1) {
        if (const auto port = parseInteger(QStringView(address).mid(colon + 1))) return {address.left(colon), *port};
    }
    return {address, defaultPort};
}

std::optional<std::array<std::uint8_t, 4>> parseIpv4Literal(const QString& text) {
    in_addr address{};
    // `inet_pton` stops at the first NUL, so text with one embedded could pass on its front part
    // alone.
    if (inet_pton(AF_INET, text.toLatin1().constData(), &address) != 1 || text.contains(QChar(0))) return std::nullopt;
    const std::uint32_t host = ntohl(address.s_addr);
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(host >> 24), static_cast<std::uint8_t>(host >> 16),
                                       static_cast<std::uint8_t>(host >> 8), static_cast<std::uint8_t>(host)};
}

bool isPublicGameStreamIpv4Host(const QString& host) {
    const auto octets = parseIpv4Literal(host);
    if (!octets) return false;
    const int a = (*octets)[0];
    const int b = (*octets)[1];
    const bool notPublic = a == 0 || a == 10 || a == 127 || (a == 100 && b >= 64 && b <= 127) ||
                           (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
                           a >= 224;
    return !notPublic;
}

}  // namespace lumaris::app
