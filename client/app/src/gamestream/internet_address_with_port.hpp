#pragma once

#include <QString>

namespace lumaris::app {

// An endpoint as the viewer reports it to the host: an address text, a port and its family.
struct InternetAddressWithPort {
    QString address;
    int port = 0;
    bool isIpv6 = false;

    // "address:port", or "[address]:port" for IPv6: how `/punch` carries an endpoint.
    QString wireFormat() const;

    bool operator==(const InternetAddressWithPort&) const = default;
};

// Loopback and link-local addresses of either family, and the private IPv4 ranges 10/8,
// 172.16/12 and 192.168/16. Anything else, other IPv6 addresses included, is not.
bool isPrivateOrLocalAddress(const QString& address);

}  // namespace lumaris::app
