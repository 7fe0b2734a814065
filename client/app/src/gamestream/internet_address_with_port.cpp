/*
 * Formats endpoints as text and classifies address literals.
 */
#include "gamestream/internet_address_with_port.hpp"

#include <QHostAddress>

namespace lumaris::app {

QString InternetAddressWithPort::wireFormat() const {
    // The brackets keep the port apart from the colons inside an IPv6 address.
    if (isIpv6) return QStringLiteral("[%1]:%2").arg(address).arg(port);
    return QStringLiteral("%1:%2").arg(address).arg(port);
}

bool isPrivateOrLocalAddress(const QString& address) {
    const QHostAddress parsed(address);
    // A host name is no literal and gives false; nothing is resolved here.
    if (parsed.isNull()) return false;
    if (parsed.isLoopback() || parsed.isLinkLocal()) return true;
    if (parsed.protocol() != QAbstractSocket::IPv4Protocol) return false;
    return parsed.isInSubnet(QHostAddress(QStringLiteral("10.0.0.0")), 8) ||
           parsed.isInSubnet(QHostAddress(QStringLiteral("172.16.0.0")), 12) ||
           parsed.isInSubnet(QHostAddress(QStringLiteral("192.168.0.0")), 16);
}

}  // namespace lumaris::app
