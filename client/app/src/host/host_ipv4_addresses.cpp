#include "host/host_ipv4_addresses.hpp"

#include <QNetworkInterface>

namespace lumaris::app {

std::expected<Ipv4AddressSet, QString> systemHostIpv4Addresses() {
    Ipv4AddressSet addresses;
    for (const QNetworkInterface& networkInterface : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry& entry : networkInterface.addressEntries()) {
            const QHostAddress address = entry.ip();
            if (address.protocol() != QAbstractSocket::IPv4Protocol || address.isLoopback() || address.isLinkLocal()) {
                continue;
            }
            addresses.insert(address.toString());
        }
    }
    return addresses;
}

}  // namespace lumaris::app
