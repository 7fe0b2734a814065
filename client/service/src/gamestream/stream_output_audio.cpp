/*
 * Seals one Opus packet at a time and sends it to the peer the audio cell reports. The destination
 * is read first, then the packet is numbered and sealed, and the datagram goes to the send helper
 * together with a callback that reads the cell again and compares.
 */
#include <fmt/format.h>

#include "gamestream/authenticated_datagram_send.hpp"
#include "gamestream/stream_output.hpp"

namespace lumaris::service {

std::optional<AuthenticatedGameStreamPeerSnapshot> StreamOutput::audio_destination() const {
    return audio_cell_ ? audio_cell_->snapshot() : std::nullopt;
}

boost::asio::awaitable<StreamOutput::SendResult> StreamOutput::send_audio_gamestream(StreamAudio packet) {
    if (!audio_socket_) co_return std::unexpected(std::string("Audio socket not initialized"));
    if (!audio_cipher_) co_return std::unexpected(std::string("Audio cipher not initialized"));
    if (packet.data.size() > kShardSize) {
        co_return std::unexpected(
            fmt::format("Encoded audio packet is too large: {} bytes (maximum {})", packet.data.size(), kShardSize));
    }
    const auto destination = audio_destination();
    // Having no peer yet is a normal state, so the packet is dropped as a success before anything
    // is sealed.
    if (!destination || !destination->peer) co_return SendResult{};

    const AudioPacketHeader header{.sequence = audio_sequence_, .timestamp = audio_timestamp(packet.timestamp_us)};
    std::vector<std::uint8_t> datagram;
    if (auto sealed = seal_audio_datagram(*audio_cipher_, config_.iv.span(), header, packet.data, datagram); !sealed) {
        co_return std::unexpected(sealed.error().message());
    }
    // This copy keeps the socket alive while the coroutine is suspended, even if another is
    // installed meanwhile.
    const auto socket = audio_socket_;
    const std::function<bool()> still_current = [this, &destination] {
        const auto current = audio_destination();
        return current && same_destination(*current, *destination);
    };
    const auto sent = co_await send_to_authenticated_destination(*socket, datagram, *destination, still_current);
    if (!sent) co_return std::unexpected(sent.error());
    // A dropped packet numbered 7 leaves 7 for the next one.
    if (*sent == DatagramSendOutcome::Sent) ++audio_sequence_;
    co_return SendResult{};
}

}  // namespace lumaris::service
