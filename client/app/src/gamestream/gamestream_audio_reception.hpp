#pragma once

#include <QByteArray>
#include <QHostAddress>

#include <cstdint>
#include <memory>
#include <optional>

#include "gamestream/gamestream_packet_decryptor.hpp"
#include "gamestream/gs_audio_packet_handler.hpp"
#include "gamestream/gs_sequence_tracker.hpp"

namespace lumaris::app {

// The packet counters that a session's video and audio reception share.
struct GameStreamReceptionCounters {
    std::int64_t packetsReceived = 0;
    std::int64_t packetsLost = 0;
};

// One datagram as read from a socket.
struct GameStreamDatagram {
    QByteArray bytes;
    QHostAddress source;
    quint16 sourcePort = 0;
};

// The audio datagrams of one session: each from the committed host's audio port (any source
// before one is committed) is opened under the audio key, ordered by its 16-bit sequence
// (duplicates and late ones are dropped, skipped ones counted lost) and handed to the audio
// handler. Nothing is buffered or reordered. Whatever is wrong with a datagram drops it
// silently. UI loop.
class GameStreamAudioReception {
public:
    static constexpr std::size_t kMinimumDatagramBytes = 24;

    struct Source {
        QHostAddress host;
        quint16 port = 0;
    };

    // `counters` are the session's and must outlive the reception.
    explicit GameStreamAudioReception(GameStreamReceptionCounters& counters) : counters_(counters) {}

    // Without a decryptor every datagram fails to open.
    void setDecryptor(std::shared_ptr<const GameStreamPacketDecryptor> decryptor) { decryptor_ = std::move(decryptor); }
    void setCommittedSource(std::optional<Source> source) { committed_ = std::move(source); }
    void setPacketHandler(GsAudioPacketHandler handler) { handler_ = std::move(handler); }

    void process(const GameStreamDatagram& datagram);
    // A new session: the sequence order starts over.
    void reset() { tracker_.reset(); }

private:
    bool fromCommittedSource(const GameStreamDatagram& datagram) const;

    GameStreamReceptionCounters& counters_;
    std::shared_ptr<const GameStreamPacketDecryptor> decryptor_;
    std::optional<Source> committed_;
    GsAudioPacketHandler handler_;
    GsSequenceTracker tracker_;
};

}  // namespace lumaris::app
