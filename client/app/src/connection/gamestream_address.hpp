#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace lumaris::app {

struct GameStreamHostPort {
    QString host;
    int port = 0;

    bool operator==(const GameStreamHostPort&) const = default;
};

// "<host>:<port>" when the text after the last ":" (neither the first nor the last character) is
// a decimal integer; otherwise the whole text with `defaultPort`.
GameStreamHostPort splitGameStreamAddress(const QString& address, int defaultPort);

// The four octets of a dotted-decimal IPv4 literal.
std::optional<std::array<std::uint8_t, 4>> parseIpv4Literal(const QString& text);

// An IPv4 literal outside the unspecified, private, loopback, carrier-grade NAT, link-local,
// multicast and reserved ranges.
bool isPublicGameStreamIpv4Host(const QString& host);

}  // namespace lumaris::app
