/*
 * Parses address text and picks out those of a host's offered addresses that lie on a network this
 * machine is on. ipv4Octets is the common IPv4 parser, so canonical form, prefixes and filtering
 * agree on what counts as a literal. Text it cannot parse gives an empty optional or is skipped,
 * so a bad entry does not spoil the rest of a list.
 */
#include "session/tcp_lan_candidates.hpp"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QRegularExpression>

#include <array>

namespace lumaris::app {
namespace {

std::optional<std::array<int, 4>> ipv4Octets(const QString& address) {
    static const QRegularExpression literal(QStringLiteral("^(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})$"));
    const auto match = literal.match(address);
    if (!match.hasMatch()) return std::nullopt;
    std::array<int, 4> octets{};
    for (int i = 0; i < 4; ++i) {
        octets[i] = match.captured(i + 1).toInt();
        if (octets[i] > 255) return std::nullopt;
    }
    return octets;
}

bool isPrivate(const std::array<int, 4>& octets) {
    return octets[0] == 10 || (octets[0] == 172 && octets[1] >= 16 && octets[1] <= 31) ||
           (octets[0] == 192 && octets[1] == 168);
}

bool isLoopback(const std::array<int, 4>& octets) {
    return octets[0] == 127;
}

}  // namespace

std::optional<QString> canonicalAddressLiteral(const QString& text) {
    // The longest text of an IPv6 address, with an embedded IPv4 one.
    constexpr qsizetype kLongestLiteral = 45;
    if (text.size() > kLongestLiteral) return std::nullopt;
    if (const auto octets = ipv4Octets(text)) {
        return QStringLiteral("%1.%2.%3.%4").arg((*octets)[0]).arg((*octets)[1]).arg((*octets)[2]).arg((*octets)[3]);
    }
    const QHostAddress address(text);
    // Text QHostAddress cannot parse, a host name for one, has an unknown protocol and is refused
    // here.
    if (!text.contains(u':') || address.protocol() != QAbstractSocket::IPv6Protocol) return std::nullopt;
    return address.toString();
}

std::optional<QString> ipv4Slash24Prefix(const QString& address) {
    const auto octets = ipv4Octets(address);
    if (!octets) return std::nullopt;
    return QStringLiteral("%1.%2.%3").arg((*octets)[0]).arg((*octets)[1]).arg((*octets)[2]);
}

QStringList localIpv4Addresses() {
    QStringList addresses;
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        if (address.protocol() != QAbstractSocket::IPv4Protocol || address.isLoopback() || address.isLinkLocal())
            continue;
        addresses << address.toString();
    }
    return addresses;
}

QStringList reachableLanCandidates(const QStringList& offered, const QStringList& local) {
    QStringList prefixes;
    bool localLoopback = false;
    for (const QString& address : local) {
        const auto octets = ipv4Octets(address);
        if (!octets) continue;
        if (isLoopback(*octets)) localLoopback = true;
        // The prefix is present for certain, since the same text has just parsed.
        if (isPrivate(*octets)) prefixes << *ipv4Slash24Prefix(address);
    }
    QStringList candidates;
    for (const QString& address : offered) {
        const auto octets = ipv4Octets(address);
        if (!octets) continue;
        if ((isLoopback(*octets) && localLoopback) ||
            (isPrivate(*octets) && prefixes.contains(*ipv4Slash24Prefix(address)))) {
            candidates << address;
        }
    }
    return candidates;
}

}  // namespace lumaris::app
