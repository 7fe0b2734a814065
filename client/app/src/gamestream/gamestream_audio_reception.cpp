/*
 * Takes one datagram at a time through source and length checks, header parsing, decryption and
 * sequence tracking, and then calls the packet handler. A failure at any stage before the handler
 * ends the call with the shared counters untouched. Exceptions derived from std::exception,
 * including those the handler throws, are logged here and do not reach the caller.
 */
#include "gamestream/gamestream_audio_reception.hpp"

#include <span>

#include "gamestream/audio_packet_header.hpp"
#include "gamestream/gamestream_log.hpp"

namespace lumaris::app {

bool GameStreamAudioReception::fromCommittedSource(const GameStreamDatagram& datagram) const {
    if (!committed_) return true;
    // A v4-mapped source is the same IPv4 host.
    return datagram.sourcePort == committed_->port && datagram.source.isEqual(committed_->host);
}

void GameStreamAudioReception::process(const GameStreamDatagram& datagram) {
    try {
        if (!fromCommittedSource(datagram) || std::size_t(datagram.bytes.size()) < kMinimumDatagramBytes) return;
        const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(datagram.bytes.constData()),
                                                 static_cast<std::size_t>(datagram.bytes.size()));
        const auto header = AudioPacketHeader::fromBytes(view);
        if (!header) return;
        const auto associatedData = view.first(AudioPacketHeader::kSize);
        const auto ciphertext = view.subspan(AudioPacketHeader::kSize);
        // The header goes in as associated data, apart from the ciphertext, and its sequence and
        // timestamp are passed along too. A missing decryptor takes the same path as a failed
        // decryption.
        const auto plaintext =
            decryptor_ ? decryptor_->decryptAudioPacket(associatedData, ciphertext, header->sequence, header->timestamp)
                       : std::nullopt;
        if (!plaintext) {
            qCDebug(gameStreamSessionLog).noquote()
                << QStringLiteral("Failed to decrypt audio packet %1").arg(header->sequence);
            return;
        }
        // The tracker sees a sequence only after decryption succeeds; otherwise a damaged number
        // could make later good packets look late.
        const auto observed = tracker_.observe(header->sequence);
        if (!observed || !observed->accepted) return;
        ++counters_.packetsReceived;
        counters_.packetsLost += observed->lostPackets;
        // Held for the call: the handler may take itself back while it runs.
        if (const auto handler = handler_) (*handler)(*plaintext);
    } catch (const std::exception& error) {
        qCWarning(gameStreamSessionLog).noquote()
            << QStringLiteral("Error processing audio packet: ") + QString::fromUtf8(error.what());
    }
}

}  // namespace lumaris::app
