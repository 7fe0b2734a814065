/*
 * Brings up the host's network side in one coroutine: a TLS identity, one whole block of ports,
 * the address to advertise, and public addresses from STUN. Blocks are tried in turn until all
 * four sockets of one are bound, and any failure up to that point or in the local steps after it
 * ends the start with an error. STUN comes last and is optional, so its absence only leaves fields
 * empty. Sockets are owned by local values until the end, so an early return closes them.
 */
#include "gamestream_transport/portable_gamestream_transport.hpp"

#include <boost/asio/this_coro.hpp>

namespace lumaris::service {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

// Every step runs only while error is clear, so the first failure is the one reported, and the
// acceptor closes itself on return.
std::expected<tcp::acceptor, error_code> bind_listener(const asio::any_io_executor& executor, const tcp::endpoint& at) {
    tcp::acceptor listener(executor);
    error_code error;
    listener.open(at.protocol(), error);
    // Must come before bind to have effect; it lets a restarted host take a port whose old
    // connections are still in TIME_WAIT.
    if (!error) listener.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) listener.bind(at, error);
    if (!error) listener.listen(asio::socket_base::max_listen_connections, error);
    if (error) return std::unexpected(error);
    return listener;
}

// Sets no address reuse, so a port already held by another socket fails here and the caller moves
// on to the next block.
std::expected<udp::socket, error_code> bind_udp(const asio::any_io_executor& executor, const udp::endpoint& at) {
    udp::socket socket(executor);
    error_code error;
    socket.open(at.protocol(), error);
    if (!error) socket.bind(at, error);
    if (error) return std::unexpected(error);
    return socket;
}

// Each socket stays in a local until all four are bound. An early return destroys those already
// made, which frees their ports before the next block is tried.
std::expected<BoundPortBlock, error_code> bind_block(const asio::any_io_executor& executor, const PortBlock& block,
                                                     const asio::ip::address& address) {
    auto listener = bind_listener(executor, {address, block.nvhttp_tcp});
    if (!listener) return std::unexpected(listener.error());
    auto video = bind_udp(executor, {address, block.video_udp});
    if (!video) return std::unexpected(video.error());
    auto audio = bind_udp(executor, {address, block.audio_udp});
    if (!audio) return std::unexpected(audio.error());
    auto control = bind_udp(executor, {address, block.control_udp});
    if (!control) return std::unexpected(control.error());
    return BoundPortBlock{block, std::move(*listener), std::move(*video), std::move(*audio), std::move(*control)};
}

}  // namespace

std::expected<BoundPortBlock, std::string> bind_complete_block(const asio::any_io_executor& executor,
                                                               std::span<const PortBlock> blocks,
                                                               const asio::ip::address& bind_address) {
    // Survives only when the span is empty; otherwise each failed block replaces it.
    std::string last_error = "no candidate port blocks were supplied";
    for (const auto& block : blocks) {
        auto bound = bind_block(executor, block, bind_address);
        if (bound) return std::move(*bound);
        last_error = bound.error().message();
    }
    return std::unexpected(std::move(last_error));
}

asio::awaitable<std::expected<std::shared_ptr<PortableGameStreamTransport>, PortableGameStreamHostError>>
PortableGameStreamTransport::bind(TransportConfig config) {
    using Error = PortableGameStreamHostError;
    // Checked first, so that no key is generated for a start that cannot succeed.
    if (config.candidate_blocks.empty())
        co_return std::unexpected(Error::port_block_bind("no candidate port blocks were supplied"));

    // A new identity for every start, made before anything is bound.
    auto identity = PortableTlsIdentity::generate();
    if (!identity) co_return std::unexpected(std::move(identity.error()));

    const auto executor = co_await asio::this_coro::executor;
    auto bound = bind_complete_block(executor, config.candidate_blocks, config.bind_address);
    if (!bound) co_return std::unexpected(Error::port_block_bind(bound.error()));

    // A failure here ends the start; the remaining candidate blocks are not tried.
    for (auto* socket : {&bound->video, &bound->audio, &bound->control}) {
        if (auto enabled = gamestream::udp::enable_packet_info(*socket); !enabled) {
            co_return std::unexpected(bind_io_error(enabled.error()));
        }
    }

    asio::ip::address_v4 advertised;
    if (config.bind_address.is_v4() && !config.bind_address.is_unspecified()) {
        advertised = config.bind_address.to_v4();
    } else {
        auto discovered = discover_advertisable_local_ipv4();
        if (!discovered) co_return std::unexpected(std::move(discovered.error()));
        advertised = *discovered;
    }
    auto route = gamestream::udp::advertised_route(advertised);
    if (!route) co_return std::unexpected(bind_io_error(route.error()));

    error_code error;
    // Local endpoints are read now because the sockets are moved out of the bound block further
    // down.
    const auto listener_local = bound->listener.local_endpoint(error);
    udp::endpoint locals[3];
    std::size_t read = 0;
    // Fills locals in the order video, audio, control, which the indices 0, 1 and 2 at the end
    // depend on. One error variable serves all four reads, so nothing is read after a failure.
    for (auto* socket : {&bound->video, &bound->audio, &bound->control}) {
        if (!error) locals[read++] = socket->local_endpoint(error);
    }
    if (error) co_return std::unexpected(bind_io_error(error));

    const auto shared = [](udp::socket& socket) {
        return std::make_shared<gamestream::udp::GameStreamUdpSocket>(std::move(socket));
    };
    auto video = shared(bound->video);
    auto audio = shared(bound->audio);
    auto control = shared(bound->control);
    const auto stun_server = co_await choose_stun_server(config.stun);
    std::optional<StunEndpoints> stun_addresses;
    if (stun_server) {
        // The media sockets themselves do the asking, because a NAT mapping belongs to the local
        // port that made it. The shared pointers are copied here since they are still needed
        // below.
        stun_addresses =
            co_await discover_stun_endpoints(video, audio, control, *stun_server, *route, config.stun_retry);
    }
    // The aggregate is built with named fields and then moved into shared storage, since
    // make_shared cannot take designated initialisers.
    co_return std::make_shared<PortableGameStreamTransport>(PortableGameStreamTransport{
        .block = bound->block,
        .listener = std::move(bound->listener),
        .video_socket = std::move(video),
        .audio_socket = std::move(audio),
        .control_socket = std::move(control),
        .advertised_ip = advertised,
        .source_route = *route,
        .stun_server = stun_server,
        .stun_addresses = stun_addresses,
        .listener_local = listener_local,
        .video_local = locals[0],
        .audio_local = locals[1],
        .control_local = locals[2],
        .tls_identity = std::make_shared<const PortableTlsIdentity>(std::move(*identity)),
    });
}

}  // namespace lumaris::service
