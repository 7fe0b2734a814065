/*
 * Copies the list from hostLanIpv4Addresses into an Ipv4AddressSet; this source itself never
 * returns the error alternative.
 */
#include "host/host_ipv4_addresses.hpp"

#include "signaling/host_registration_message.hpp"

namespace lumaris::app {

std::expected<Ipv4AddressSet, QString> systemHostIpv4Addresses() {
    const QStringList addresses = hostLanIpv4Addresses();
    return Ipv4AddressSet(addresses.begin(), addresses.end());
}

}  // namespace lumaris::app
