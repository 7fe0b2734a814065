#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <string>

namespace lumaris::service {

// Where viewers outside the LAN reach the host through its gateway's forwards: the gateway's
// external address with the external port of each of the four forwards.
struct GameStreamPublicEndpoints {
    boost::asio::ip::tcp::endpoint nvhttp;
    boost::asio::ip::udp::endpoint video;
    boost::asio::ip::udp::endpoint control;
    boost::asio::ip::udp::endpoint audio;

    // The same ports behind another external address.
    GameStreamPublicEndpoints at_address(const boost::asio::ip::address_v4& address) const;
    // "a.b.c.d:port" of the NVHTTP endpoint.
    std::string nvhttp_text() const;

    friend bool operator==(const GameStreamPublicEndpoints&, const GameStreamPublicEndpoints&) = default;
};

}  // namespace lumaris::service
