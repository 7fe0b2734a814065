/*
 * Learns where a viewer wants its media sent from the small datagrams it sends to a media socket.
 * The loop waits for shutdown or data, drains the socket, parses each datagram and hands the
 * session id, source and route to the runtime through the binder interface. The recording function
 * then checks the route, asks the session guard and updates the peer cell, in that order, so a
 * refusal at one step leaves the later ones untouched.
 */
#include "gamestream_transport/media_punch_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>

#include "native_log.hpp"

namespace lumaris::service {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr char kLogTarget[] = "lumaris_service::gamestream";
constexpr std::size_t kPunchSize = 5;
// Larger than a punch on purpose: a longer datagram still shows a size other than 5 and is
// rejected, where a 5-byte buffer could cut it down to look valid.
constexpr std::size_t kPunchBufferSize = 64;

std::string_view channel_name(GameStreamUdpChannel channel) {
    switch (channel) {
        case GameStreamUdpChannel::Video:
            return "Video";
        case GameStreamUdpChannel::Audio:
            return "Audio";
        case GameStreamUdpChannel::Control:
            return "Control";
    }
    return "Unknown";
}

}  // namespace

std::optional<GameStreamSessionId> parse_media_punch(std::span<const std::uint8_t> datagram) {
    if (datagram.size() != kPunchSize || datagram[0] != 0x00) return std::nullopt;
    // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not
    // fit a signed int. The datagram 00 2A 01 00 00 gives 0x2A + 0x01 * 256 = 298.
    const GameStreamSessionId session =
        static_cast<GameStreamSessionId>(datagram[1]) | static_cast<GameStreamSessionId>(datagram[2]) << 8 |
        static_cast<GameStreamSessionId>(datagram[3]) << 16 | static_cast<GameStreamSessionId>(datagram[4]) << 24;
    if (session == 0) return std::nullopt;
    return session;
}

std::expected<void, std::string> record_punched_media_peer(const PunchedMediaChannel& session,
                                                           GameStreamUdpChannel channel,
                                                           const asio::ip::udp::endpoint& source,
                                                           const SourceRoute& local_route) {
    // Compared before the guard is asked, so a punch on another route changes neither the binding
    // nor the cell.
    const auto pinned = session.cell.snapshot()->source_route;
    if (pinned != local_route) {
        return std::unexpected(std::string("control packet source does not match its established session peer"));
    }
    const auto binding = session.bind_udp_peer(source);
    if (!binding) return std::unexpected(binding.error());
    if (auto updated = session.cell.update(source); !updated) return std::unexpected(updated.error().message());
    // A repeated punch that leaves the binding Unchanged asks for nothing, so regular punches do
    // not cause a stream of key frames.
    if (channel == GameStreamUdpChannel::Video && *binding != GameStreamUdpPeerBinding::Unchanged) {
        session.latch_keyframe_request();
    }
    return {};
}

asio::awaitable<void> run_media_punch_loop(std::weak_ptr<GameStreamMediaPeerBinder> runtime,
                                           std::uint64_t host_instance, gamestream::udp::SharedUdpSocket socket,
                                           GameStreamUdpChannel channel, ShutdownReceiver shutdown) {
    std::array<std::uint8_t, kPunchBufferSize> buffer{};
    while (true) {
        // Index 0 means the shutdown side finished first. A change that is not a shutdown request
        // only starts the wait again.
        const auto woken = co_await (shutdown.changed() || socket->wait_readable());
        if (woken.index() == 0) {
            if (shutdown.shutdown_requested()) co_return;
            continue;
        }
        // A punch is handled completely before the next datagram is read.
        while (true) {
            const auto received = gamestream::udp::platform::recv(socket->socket(), buffer);
            if (!received) {
                // The socket is drained, so control goes back to the wait that also watches for
                // shutdown.
                if (received.error() == asio::error::would_block) break;
                continue;
            }
            const auto session = parse_media_punch(std::span(buffer.data(), received->size));
            if (!session) continue;
            // Locked for each punch rather than once, so that an idle loop does not keep the
            // runtime alive; the strong pointer does hold it through the bind below.
            const auto bound_runtime = runtime.lock();
            if (!bound_runtime) co_return;
            const auto source = received->source;
            const auto route = received->route;
            const auto bound = co_await bound_runtime->bind_media_peer(host_instance, *session, channel, source, route);
            // A refusal concerns this one datagram; it is logged and the loop reads on.
            if (!bound) {
                log::debug(kLogTarget, "Rejected portable GameStream {} punch from {}: {}", channel_name(channel),
                           gamestream::udp::endpoint_text(source), bound.error());
            }
        }
    }
}

}  // namespace lumaris::service
