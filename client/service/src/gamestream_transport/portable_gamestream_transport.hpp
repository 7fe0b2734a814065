#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gamestream/source_route.hpp"
#include "gamestream/udp_socket.hpp"
#include "gamestream_transport/port_block.hpp"
#include "gamestream_transport/portable_gamestream_host_error.hpp"
#include "gamestream_transport/portable_tls_identity.hpp"
#include "gamestream_transport/stun_discovery.hpp"

namespace lumaris::service {

struct TransportConfig {
    std::vector<PortBlock> candidate_blocks;  // in order of preference
    StunSetting stun = DefaultStunServers{};
    StunRetryPolicy stun_retry{};
    boost::asio::ip::address bind_address = boost::asio::ip::address_v4::any();
};

// The four sockets of one completely bound block.
struct BoundPortBlock {
    PortBlock block;
    boost::asio::ip::tcp::acceptor listener;
    boost::asio::ip::udp::socket video;
    boost::asio::ip::udp::socket audio;
    boost::asio::ip::udp::socket control;
};

// The first block whose listener and three UDP sockets all bind, in list order; a block that
// fails part-way is closed before the next is tried. Otherwise the text of the last failure.
std::expected<BoundPortBlock, std::string> bind_complete_block(const boost::asio::any_io_executor& executor,
                                                               std::span<const PortBlock> blocks,
                                                               const boost::asio::ip::address& bind_address);

// The IPv4 address of the interface of the default route, when a viewer could reach it.
std::expected<boost::asio::ip::address_v4, PortableGameStreamHostError> discover_advertisable_local_ipv4();

// A bound GameStream host transport: shared, read-only after binding, by the host runtime and
// its tasks; its sockets go when the last holder lets go.
struct PortableGameStreamTransport {
    // Makes a new TLS identity, binds on the current coroutine's executor, then asks the STUN
    // server for the three sockets' public addresses.
    static boost::asio::awaitable<
        std::expected<std::shared_ptr<PortableGameStreamTransport>, PortableGameStreamHostError>>
    bind(TransportConfig config);

    PortBlock block;
    boost::asio::ip::tcp::acceptor listener;
    gamestream::udp::SharedUdpSocket video_socket;
    gamestream::udp::SharedUdpSocket audio_socket;
    gamestream::udp::SharedUdpSocket control_socket;
    boost::asio::ip::address_v4 advertised_ip;
    SourceRoute source_route;  // replies and media leave from the advertised address
    std::optional<boost::asio::ip::udp::endpoint> stun_server;
    // The sockets' reflexive addresses, when the server answered all three.
    std::optional<StunEndpoints> stun_addresses;

    boost::asio::ip::tcp::endpoint listener_local;
    boost::asio::ip::udp::endpoint video_local;
    boost::asio::ip::udp::endpoint audio_local;
    boost::asio::ip::udp::endpoint control_local;
    // What the NVHTTP listener serves with; its digest is what viewers pin.
    std::shared_ptr<const PortableTlsIdentity> tls_identity;
};

}  // namespace lumaris::service
