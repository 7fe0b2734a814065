#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>

namespace lumaris::service {

// The local IPv4 address (and the interface it was seen on) that a viewer reached the host
// through; replies and media to that viewer leave from it.
struct SourceRoute {
    boost::asio::ip::address_v4 local_ip;
    std::uint32_t interface_index = 0;

    friend bool operator==(const SourceRoute&, const SourceRoute&) = default;
};

}  // namespace lumaris::service
