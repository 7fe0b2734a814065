#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gamestream_host_runtime/upnp_lease.hpp"
#include "gamestream_transport/portable_gamestream_transport.hpp"

namespace lumaris::service {

// The registration snapshot of a running host: where viewers can reach it. Each list holds the
// local entry first, then UPnP, then (UDP only) STUN.
struct PortableGameStreamHostStartInfo {
    static constexpr std::uint16_t kAdvertisedPort = 47989;

    boost::asio::ip::address_v4 local_ip;
    // The port viewers default to, whichever block was bound; the bound one is in `addresses`.
    std::uint16_t port = kAdvertisedPort;
    std::string certificate_sha256;
    std::vector<boost::asio::ip::tcp::endpoint> addresses;
    std::vector<boost::asio::ip::udp::endpoint> video_candidates;
    std::vector<boost::asio::ip::udp::endpoint> audio_candidates;
    std::vector<boost::asio::ip::udp::endpoint> control_candidates;
    std::uint64_t registration_generation = 0;

    friend bool operator==(const PortableGameStreamHostStartInfo&, const PortableGameStreamHostStartInfo&) = default;
};

// What a bound transport contributes to the snapshot.
struct TransportAddresses {
    boost::asio::ip::tcp::endpoint nvhttp;
    boost::asio::ip::udp::endpoint video;
    boost::asio::ip::udp::endpoint audio;
    boost::asio::ip::udp::endpoint control;
    std::optional<StunEndpoints> stun;
};

TransportAddresses transport_addresses(const PortableGameStreamTransport& transport);

// STUN entries are added only when they are one IPv4 address that tells the viewer something
// new: not the local entries again, nor the UPnP ones.
PortableGameStreamHostStartInfo build_start_info(boost::asio::ip::address_v4 local_ip,
                                                 const TransportAddresses& transport,
                                                 std::string_view certificate_sha256,
                                                 const std::optional<GameStreamPublicEndpoints>& publication,
                                                 std::uint64_t registration_generation);

// Takes the counter's value and advances it; nothing, and no change, at its largest value.
std::optional<std::uint64_t> take_counter(std::atomic<std::uint64_t>& counter);

}  // namespace lumaris::service
