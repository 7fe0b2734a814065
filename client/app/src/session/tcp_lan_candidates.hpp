#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace lumaris::app {

// An IPv4 literal in dotted decimal, written without leading zeros, or an IPv6 literal as Qt
// writes it; nothing for any other text.
std::optional<QString> canonicalAddressLiteral(const QString& text);

// The first three octets of an IPv4 literal ("192.168.1"); nothing for any other text.
std::optional<QString> ipv4Slash24Prefix(const QString& address);

// The IPv4 addresses of this machine's interfaces, loopback and link-local ones left out; empty
// when they cannot be listed.
QStringList localIpv4Addresses();

// The host's offered addresses this viewer connects to, in the offer's order. The offer comes
// from the host, so only a private IPv4 literal on one of the viewer's own /24 networks is taken
// (never a host name or an IPv6 address), and a loopback address only when the local addresses
// hold one, which the system's listing never does.
QStringList reachableLanCandidates(const QStringList& offered, const QStringList& local);

}  // namespace lumaris::app
