#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "gamestream/gamestream_audio_reception.hpp"
#include "gamestream/gamestream_fec_assembly.hpp"
#include "gamestream/gamestream_multi_block_frame.hpp"
#include "gamestream/gamestream_packet_decryptor.hpp"
#include "gamestream/gamestream_stats_window.hpp"
#include "gamestream/gamestream_video_handoff_gate.hpp"
#include "gamestream/gamestream_video_statistics.hpp"
#include "gamestream/gs_video_frame.hpp"
#include "gamestream/video_packet_header.hpp"

namespace lumaris::app {

// The video datagrams of one session, read on the UI loop: each from the committed host's video
// port (any source before one is committed) is checked, opened under the session key and
// buffered by frame; a frame whose data is all there, or can be rebuilt from its parity, is
// assembled and handed to the decoder. At most 3 frames and 32 MiB of plaintext wait; frames
// that cannot complete in time (150 ms, 500 ms for a key frame) or are pushed out are counted
// lost and ask for a key frame. Whatever is wrong with a datagram drops it silently.
class GameStreamVideoReception {
public:
    static constexpr std::size_t kMinimumDatagramBytes = VideoPacketHeader::kSize + GameStreamCrypto::kTagBytes;
    static constexpr std::uint32_t kMaxPacketsPerFrame = 16'384;
    static constexpr std::size_t kMaxBufferedFrames = 3;
    static constexpr std::size_t kMaxBufferedBytes = 33'554'432;
    static constexpr std::uint32_t kMaxFramesBehindNewest = 2;
    static constexpr std::chrono::milliseconds kKeyframeLifetime{500};
    static constexpr std::chrono::milliseconds kFrameLifetime{150};

    struct Services {
        // All must outlive the reception; the counters and the window are the session's.
        Clock& clock;
        GameStreamReceptionCounters& counters;
        GameStreamVideoStatistics& statistics;
        GameStreamStatsWindow& window;
        // Asks the host for a key frame with a reason.
        std::function<void(const QString& reason)> requestKeyframe;
        // A key frame arrived: a deferred key-frame request is no longer needed.
        std::function<void()> keyframeArrived;
        // When set, takes every assembled frame as it is, in place of the decoder and its
        // accounting: the receive worker hands frames on to the UI loop.
        std::function<void(GameStreamVideoHandoffFrame frame)> assembled;
        // In the receive worker: decryption failures are only counted (the UI loop reports them
        // each second), a new frame expires nothing (the worker's timer does), and the frame a
        // new one pushes out is the oldest by frame index.
        bool inWorker = false;
    };

    explicit GameStreamVideoReception(Services services) : services_(std::move(services)) {}

    // Without a decryptor every datagram fails to open.
    void setDecryptor(std::shared_ptr<const GameStreamPacketDecryptor> decryptor) { decryptor_ = std::move(decryptor); }
    // Without it, frames that need repair are lost.
    void setReconstruct(GameStreamFecReconstruct reconstruct) { reconstruct_ = std::move(reconstruct); }
    void setCommittedSource(std::optional<GameStreamAudioReception::Source> source) { committed_ = std::move(source); }
    // The stream's codec and the handler of every assembled frame; frames are dropped without.
    void setDecoder(std::optional<GsVideoCodec> codec, GsVideoFrameHandler handler);

    void process(const GameStreamDatagram& datagram);
    // Discards as lost the frames that ran out of time or fell behind the last delivered one.
    void expireFrames();
    // A new session: buffered frames and the frame order are forgotten.
    void reset();

    std::size_t bufferedFrames() const { return frames_.size(); }
    std::size_t bufferedBytes() const { return bufferedBytes_; }

private:
    struct BufferedFrame {
        std::uint32_t packetCount = 0;
        bool isKeyframe = false;
        std::uint32_t timestamp = 0;
        // 0 without parity.
        std::uint32_t dataShards = 0;
        std::optional<GameStreamMultiBlockFrame> multiBlock;
        std::chrono::steady_clock::time_point createdAt;
        GameStreamShardMap packets;
        std::size_t totalBytes = 0;

        std::uint32_t receivedPackets() const;
        bool isComplete() const;
    };
    using Frames = std::vector<std::pair<std::uint32_t, BufferedFrame>>;

    // False when the datagram is dropped before decryption.
    bool admits(const VideoPacketHeader& header) const;
    void store(const VideoPacketHeader& header, std::vector<std::uint8_t> plaintext);
    Frames::iterator find(std::uint32_t frameIndex);
    BufferedFrame& create(const VideoPacketHeader& header);
    std::uint32_t oldestFrame() const;
    // Removes the frame from the buffer without counting it.
    std::optional<BufferedFrame> takeFrame(std::uint32_t frameIndex);
    // Removes the frame as lost, and asks for a key frame.
    void discardFrame(std::uint32_t frameIndex);
    void countLost(std::uint32_t frameIndex, const BufferedFrame& frame);
    void assembleAndDeliver(std::uint32_t frameIndex);
    bool assemble(const BufferedFrame& frame, QByteArray& output);
    void deliver(const BufferedFrame& frame, std::uint32_t frameIndex, QByteArray bytes);
    bool fromCommittedSource(const GameStreamDatagram& datagram) const;

    Services services_;
    std::shared_ptr<const GameStreamPacketDecryptor> decryptor_;
    GameStreamFecReconstruct reconstruct_;
    std::optional<GameStreamAudioReception::Source> committed_;
    std::optional<GsVideoCodec> codec_;
    GsVideoFrameHandler handler_;

    // In insertion order.
    Frames frames_;
    std::size_t bufferedBytes_ = 0;
    std::optional<std::uint32_t> newestFrame_;
    std::optional<std::uint32_t> lastDelivered_;
};

}  // namespace lumaris::app
