/*
 * Holds the address helpers around source pinning: printing endpoints, judging whether an IPv4
 * address is unicast, switching on packet info and finding the interface that owns an address. The
 * route built here has the same form as the one recv reports for a datagram.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "gamestream/udp.hpp"

namespace lumaris::service::gamestream::udp {

namespace {

// Must be called directly after the failing call, before anything else can overwrite errno.
error_code last_system_error() {
    return {errno, boost::system::system_category()};
}

}  // namespace

std::string endpoint_text(const Endpoint& endpoint) {
    const auto address = endpoint.address();
    const auto port = std::to_string(endpoint.port());
    return address.is_v6() ? "[" + address.to_string() + "]:" + port : address.to_string() + ":" + port;
}

bool is_unicast(const address_v4& address) {
    return !address.is_unspecified() && address != address_v4::broadcast() && !address.is_multicast();
}

std::expected<void, error_code> enable_packet_info(Socket& socket) {
    const int on = 1;
    if (setsockopt(socket.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
        return std::unexpected(last_system_error());
    }
    return {};
}

std::expected<SourceRoute, error_code> advertised_route(const address_v4& address) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::unexpected(last_system_error());
    // Frees the whole list on every return below; the entries point into it.
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(list, &freeifaddrs);
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // Interfaces without an address have a null ifa_addr, so that test has to come before the
        // family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (address_v4(ntohl(ipv4->sin_addr.s_addr)) != address) continue;
        // Index 0 means the name no longer resolves, for example because the interface has just
        // gone; the search then continues.
        if (const unsigned index = if_nametoindex(entry->ifa_name); index != 0) {
            return SourceRoute{.local_ip = address, .interface_index = index};
        }
    }
    return std::unexpected(make_error_code(UdpError::AdvertisedSourceGone));
}

}  // namespace lumaris::service::gamestream::udp
