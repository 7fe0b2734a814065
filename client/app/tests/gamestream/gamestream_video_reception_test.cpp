/*
 * Drives the video reception with sealed datagrams and checks the frames, counters, key-frame
 * requests and log lines that come out. The fixture owns the fake clock, the counters and the keys
 * that sealing and opening share, and SetUp equips the reception before a test sends its first
 * datagram. sendFrame cuts a whole frame and can leave datagrams out, sendCrafted seals a
 * hand-made header and payload, and both pass through send into process. Delivered frames gather
 * in one vector, which a reset of the reception does not empty.
 */
#include <gtest/gtest.h>

#include <QtEndian>

#include "fake_clock.hpp"
#include "gamestream/gamestream_video_reception.hpp"
#include "native_host_bridge.hpp"
#include "qt_printers.hpp"
#include "session_log_capture.hpp"
#include "video_datagram_sealer.hpp"

// Video datagrams sealed as the host seals them, cut by the host's own packetiser, through the
// UI loop's reception with the built library's parity repair.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::VideoLayout;
using Bytes = std::vector<std::uint8_t>;

constexpr quint16 kHostPort = 47998;

// The three keys have different fill bytes, so a reception that opened video with the wrong one
// would fail to decrypt instead of passing by chance.
GameStreamSessionKeys streamKeys() {
    std::array<std::uint8_t, 16> video{}, audio{}, iv{};
    video.fill('v');
    audio.fill('a');
    iv.fill('i');
    return {GameStreamKey(video), GameStreamKey(audio), GameStreamKey(iv)};
}

// A shard of a parity block: the piece's length, the piece, zeros up to `size`.
Bytes shard(std::uint16_t pieceLength, std::size_t size, std::uint8_t fill = 0x5A) {
    // The size must be at least 2, or the unsigned size - 2 below wraps. shard(100, 200) stores
    // 100 in bytes 0 and 1, fills bytes 2 to 101 and leaves the rest zero.
    Bytes bytes(size, 0);
    qToLittleEndian<quint16>(pieceLength, bytes.data());
    // The fill stops at the shard's end while the length field keeps its claim: shard(1200, 1168)
    // announces 1200 bytes but holds only 1166.
    std::fill_n(bytes.begin() + 2, std::min<std::size_t>(pieceLength, size - 2), fill);
    return bytes;
}

// The reception is constructed with the fixture but gets its decryptor, repair function and
// decoder in SetUp. A test replaces single parts afterwards and keeps the rest.
class GameStreamVideoReceptionTest : public ::testing::Test {
protected:
    void SetUp() override {
        reception.setDecryptor(std::make_shared<GameStreamPacketDecryptor>(keys, GameStreamCrypto()));
        reception.setReconstruct(testing::nativeHostBridge().fecReconstruct());
        reception.setDecoder(GsVideoCodec::H264, [this](const GsVideoFrame& frame) { frames.push_back(frame); });
    }

    void send(const QByteArray& datagram, quint16 port = kHostPort) {
        reception.process({datagram, QHostAddress::LocalHost, port});
    }

    // Sends the frame's datagrams but those at `missing`; returns the frame's bytes.
    Bytes sendFrame(std::uint32_t frameIndex, bool keyframe = false, std::size_t size = 3000,
                    VideoLayout layout = VideoLayout::raw, std::vector<std::size_t> missing = {}) {
        const Bytes bytes = testing::videoBytes(size, frameIndex + 1);
        const auto datagrams = testing::sealVideoFrame(bytes, frameIndex, keyframe, layout, keys);
        for (std::size_t k = 0; k < datagrams.size(); ++k) {
            // Positions count the frame's datagrams in sending order, parity ones included; a
            // position past the end matches nothing.
            if (std::ranges::find(missing, k) == missing.end()) send(datagrams[k]);
        }
        return bytes;
    }

    // Goes past the packetiser but not past the sealing: the header may contradict itself and the
    // datagram still authenticates, so the reception's own checks have to refuse it.
    void sendCrafted(const VideoPacketHeader& header, const Bytes& plaintext) {
        send(testing::sealVideoDatagram(header, plaintext, keys));
    }

    static Bytes bytesOf(const GsVideoFrame& frame) { return Bytes(frame.data.begin(), frame.data.end()); }

    GameStreamSessionKeys keys = streamKeys();
    testing::FakeClock clock;
    GameStreamReceptionCounters counters;
    GameStreamVideoStatistics statistics;
    GameStreamStatsWindow window;
    std::vector<QString> keyframeRequests;
    int keyframesArrived = 0;
    std::vector<GsVideoFrame> frames;
    // Declared last because its initialiser refers to the members above, which are therefore
    // constructed before it and destroyed after it.
    GameStreamVideoReception reception{
        {.clock = clock,
         .counters = counters,
         .statistics = statistics,
         .window = window,
         .requestKeyframe = [this](const QString& reason) { keyframeRequests.push_back(reason); },
         .keyframeArrived = [this] { ++keyframesArrived; }}};
};

// All cases go through one reception with rising frame indexes, so leftovers of one would disturb
// the next. Only the frames and the repair count are cleared per case; the totals after the loop
// cover all four.
TEST_F(GameStreamVideoReceptionTest, FramesOfEveryLayoutArriveWhole) {
    struct Case {
        const char* name;
        VideoLayout layout;
        std::size_t size;
        std::vector<std::size_t> missing;
        std::int64_t repairs;
    };
    // A parity frame of 20'000 bytes has 18 data shards at positions 0 to 17. Without position 0 a
    // parity shard must stand in, which is one repair; without position 18 all data is there and
    // none is needed. Positions 3 and 300 belong to different blocks and cost one repair each.
    const std::vector<Case> cases = {
        {"raw slices", VideoLayout::raw, 5000, {}, 0},
        {"one block, a data shard lost", VideoLayout::parity, 20'000, {0}, 1},
        {"one block, a parity shard lost", VideoLayout::parity, 20'000, {18}, 0},
        {"several blocks, a shard of two lost", VideoLayout::multiBlock, 400'000, {3, 300}, 2},
    };
    std::uint32_t frameIndex = 0;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        frames.clear();
        window.parityRepairs = 0;
        const Bytes sent = sendFrame(frameIndex, frameIndex == 0, test.size, test.layout, test.missing);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(bytesOf(frames[0]), sent);
        EXPECT_EQ(frames[0].frameIndex, frameIndex);
        EXPECT_EQ(frames[0].timestamp, frameIndex * 1500);
        EXPECT_EQ(frames[0].codec, GsVideoCodec::H264);
        EXPECT_EQ(window.parityRepairs, test.repairs);
        // Parity datagrams that arrive after the frame is complete must not open it again, so both
        // buffers end empty.
        EXPECT_EQ(reception.bufferedFrames(), 0u);
        EXPECT_EQ(reception.bufferedBytes(), 0u);
        ++frameIndex;
    }
    EXPECT_EQ(keyframesArrived, 1) << "the first frame was a key frame";
    EXPECT_EQ(counters.packetsLost, 0);
    EXPECT_TRUE(keyframeRequests.empty());
    EXPECT_EQ(statistics.framesAssembled, 4);
    EXPECT_EQ(window.receivedFrames, 4);
}

TEST_F(GameStreamVideoReceptionTest, AFrameThatNeedsRepairIsLostWithoutTheLibrary) {
    reception.setReconstruct({});
    // Position 0 is the one left out below. Positions 1 to 17 are data and 18 is parity, so the
    // number of shards suffices, but one data shard would have to be computed.
    const auto datagrams = testing::sealVideoFrame(testing::videoBytes(20'000), 0, true, VideoLayout::parity, keys);
    // 18 data shards: the 18th datagram that arrives completes the frame, which cannot be rebuilt.
    for (std::size_t k = 1; k <= 18; ++k) send(datagrams[k]);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(statistics.framesDiscarded, 1);
    EXPECT_EQ(counters.packetsLost, std::int64_t(datagrams.size()) - 18);
    ASSERT_EQ(keyframeRequests.size(), 1u);
    EXPECT_EQ(keyframeRequests[0],
              QStringLiteral("incomplete UDP frame 0 (18/%1 packets, keyframe=true)").arg(datagrams.size()));
}

TEST_F(GameStreamVideoReceptionTest, DatagramsThatCannotBelongAreDroppedSilently) {
    reception.setCommittedSource(GameStreamAudioReception::Source{QHostAddress::LocalHost, kHostPort});
    const auto datagram = [this](VideoPacketHeader header) {
        // Round brackets make 100 bytes of value 1, where braces would make two bytes. The sealing
        // uses the right keys, so wrong header fields cannot hide behind a failed decryption.
        return testing::sealVideoDatagram(header, Bytes(100, 1), keys);
    };
    const VideoPacketHeader good{.packetIndex = 0, .frameIndex = 3, .packetCount = 2};
    struct Case {
        const char* name;
        QByteArray bytes;
        quint16 port = kHostPort;
    };
    const std::vector<Case> cases = {
        {"31 bytes", datagram(good).left(31)},
        {"another source port", datagram(good), kHostPort + 1},
        {"no packets", datagram({.packetIndex = 0, .frameIndex = 3, .packetCount = 0})},
        {"16,385 packets", datagram({.packetIndex = 0, .frameIndex = 3, .packetCount = 16'385})},
        {"a packet beyond the count", datagram({.packetIndex = 2, .frameIndex = 3, .packetCount = 2})},
        {"a block beyond the count",
         datagram({.flags = 0x08, .packetIndex = 1024, .frameIndex = 3, .packetCount = 2, .parityInfo = 0x0101})},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        send(test.bytes, test.port);
        EXPECT_EQ(reception.bufferedFrames(), 0u);
        EXPECT_EQ(counters.packetsReceived, 0);
    }
    // The unchanged header from the right port is taken, so the cases above were refused for what
    // they alter.
    send(datagram(good));
    EXPECT_EQ(reception.bufferedFrames(), 1u) << "the same datagram from the host";
    EXPECT_EQ(statistics.decryptionFailures, 0);
}

TEST_F(GameStreamVideoReceptionTest, FramesComeOnlyInOrderAcrossTheWrap) {
    sendFrame(10, true);
    ASSERT_EQ(frames.size(), 1u);
    sendFrame(10, true);
    EXPECT_EQ(frames.size(), 1u) << "a delivered frame is not taken again";
    EXPECT_EQ(reception.bufferedFrames(), 0u);

    sendFrame(14, false, 3000, VideoLayout::raw, {1});
    EXPECT_EQ(reception.bufferedFrames(), 1u);
    sendFrame(11, false, 3000, VideoLayout::raw, {1});
    EXPECT_EQ(reception.bufferedFrames(), 1u) << "3 behind the newest";
    sendFrame(12, false, 3000, VideoLayout::raw, {1});
    EXPECT_EQ(reception.bufferedFrames(), 2u) << "2 behind the newest";

    // Without the reset, 0xFFFFFFFF would lie 15 behind frame 14 and be refused as too old.
    // Afterwards frame 0 follows it directly, because 0 - 0xFFFFFFFF is 1 in 32-bit unsigned
    // arithmetic.
    reception.reset();
    sendFrame(0xFFFF'FFFF, true);
    sendFrame(0);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2].frameIndex, 0u);
}

TEST_F(GameStreamVideoReceptionTest, AFourthFramePushesOutTheEarliestAsLost) {
    for (std::uint32_t frameIndex : {20u, 21u, 22u}) {
        sendFrame(frameIndex, false, 3000, VideoLayout::raw, {1});
        // Gives each frame its own arrival time. The 3 ms in total are far below the time limit,
        // so the loss below comes from the full buffer alone.
        clock.advance(1ms);
    }
    ASSERT_EQ(reception.bufferedFrames(), 3u);
    sendFrame(23, false, 3000, VideoLayout::raw, {1});
    EXPECT_EQ(reception.bufferedFrames(), 3u);
    EXPECT_EQ(counters.packetsLost, 1);
    EXPECT_EQ(statistics.framesDiscarded, 1);
    EXPECT_EQ(window.incompleteFrames, 1);
    ASSERT_EQ(keyframeRequests.size(), 1u);
    EXPECT_EQ(keyframeRequests[0], QStringLiteral("incomplete UDP frame 20 (2/3 packets, keyframe=false)"));
}

// In wrap order the indexes run 4294967294, 4294967295, 0, 1, but they arrive as 0, 4294967295,
// 4294967294. On the loop frame 0 gives way because it arrived first. In the worker 4294967294
// gives way because it comes first in wrap order, although 0 is the smaller number.
TEST_F(GameStreamVideoReceptionTest, AFourthFramePushesOutTheEarliestOnTheLoopAndTheLowestIndexInTheWorker) {
    struct Case {
        bool inWorker;
        std::uint32_t pushedOut;
    };
    for (const Case c : {Case{false, 0u}, Case{true, 4'294'967'294u}}) {
        std::vector<QString> requests;
        // The worker flag is set at construction, so each case builds its own reception. It needs
        // no decoder or repair function, since no frame here completes.
        GameStreamVideoReception subject(
            {.clock = clock,
             .counters = counters,
             .statistics = statistics,
             .window = window,
             .requestKeyframe = [&requests](const QString& reason) { requests.push_back(reason); },
             .inWorker = c.inWorker});
        subject.setDecryptor(std::make_shared<GameStreamPacketDecryptor>(keys, GameStreamCrypto()));
        const auto sendIncomplete = [&](std::uint32_t frameIndex) {
            const auto datagrams =
                testing::sealVideoFrame(testing::videoBytes(3000), frameIndex, false, VideoLayout::raw, keys);
            for (std::size_t k = 0; k < datagrams.size(); ++k) {
                if (k != 1) subject.process({datagrams[k], QHostAddress::LocalHost, kHostPort});
            }
        };
        // Arrival order differs from wrap order: the last to arrive is the lowest index.
        for (const std::uint32_t frameIndex : {0u, 4'294'967'295u, 4'294'967'294u}) {
            sendIncomplete(frameIndex);
            clock.advance(1ms);
        }
        ASSERT_EQ(subject.bufferedFrames(), 3u);
        sendIncomplete(1);
        ASSERT_EQ(requests.size(), 1u) << "in worker: " << c.inWorker;
        EXPECT_TRUE(requests[0].startsWith(QStringLiteral("incomplete UDP frame %1 ").arg(c.pushedOut)))
            << requests[0].toStdString();
    }
}

TEST_F(GameStreamVideoReceptionTest, IncompleteFramesRunOutOfTime) {
    sendFrame(1, false, 3000, VideoLayout::raw, {1});
    sendFrame(2, true, 3000, VideoLayout::raw, {1});
    clock.advance(150ms);
    reception.expireFrames();
    EXPECT_EQ(reception.bufferedFrames(), 2u) << "150 ms is still in time";
    clock.advance(1ms);
    // No expireFrames call comes before the check: the arrival of a datagram clears out overdue
    // frames by itself. Frame 1 goes at an age of 151 ms, while frames 2 and 3 remain.
    sendFrame(3, true, 3000, VideoLayout::raw, {1});
    EXPECT_EQ(reception.bufferedFrames(), 2u) << "the predicted frame expired, the key frame waits";
    ASSERT_EQ(keyframeRequests.size(), 1u);
    EXPECT_TRUE(keyframeRequests[0].startsWith(u"incomplete UDP frame 1 "));
    // Frame 2 is now 501 ms old and goes; frame 3, a key frame aged 350 ms, stays.
    clock.advance(350ms);
    reception.expireFrames();
    EXPECT_EQ(reception.bufferedFrames(), 1u) << "500 ms for a key frame";
    EXPECT_EQ(statistics.framesDiscarded, 2);
}

TEST_F(GameStreamVideoReceptionTest, MalformedShardsLoseTheirFrame) {
    const Bytes piece = shard(100, 200);
    struct Case {
        const char* name;
        std::vector<std::pair<VideoPacketHeader, Bytes>> datagrams;
        std::int64_t discarded;
        std::int64_t received;
    };
    // The high byte of parityInfo counts a block's parity shards and the low byte its data shards,
    // so 0x040A means 4 and 10. Index 20 is within the frame's 28 packets, and only the block's
    // limit of 14 can refuse it.
    const auto multi = [](std::uint16_t packetIndex, std::uint16_t parityInfo) {
        return VideoPacketHeader{.flags = 0x08,
                                 .frameType = 1,
                                 .packetIndex = packetIndex,
                                 .frameIndex = 40,
                                 .packetCount = 28,
                                 .parityInfo = parityInfo};
    };
    // The offending datagram is not counted as received, except in the last case. There the single
    // data shard completes the frame and is counted, and the loss follows because its claimed 1200
    // bytes exceed the 1166 after the length field. A repeated shard is ignored and costs nothing.
    const std::vector<Case> cases = {
        {"parity info 0", {{multi(0, 0x0000), piece}}, 1, 0},
        {"index 20 in a block of 10 + 4", {{multi(0, 0x040A), piece}, {multi(20, 0x040A), piece}}, 1, 1},
        {"a block that changes its counts", {{multi(0, 0x040A), piece}, {multi(1, 0x040B), piece}}, 1, 1},
        {"a repeated shard", {{multi(0, 0x040A), piece}, {multi(0, 0x040A), piece}}, 0, 1},
        {"a piece longer than its shard",
         {{{.frameIndex = 40, .packetCount = 2, .parityInfo = 1}, shard(1200, 1168)}},
         1,
         1},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // The cases share frame 40, and the repeated shard leaves it waiting; without the reset
        // that shard would carry over into the next case.
        reception.reset();
        statistics = {};
        window.clearWindow();
        counters = {};
        for (const auto& [header, plaintext] : test.datagrams) sendCrafted(header, plaintext);
        EXPECT_EQ(statistics.framesDiscarded, test.discarded);
        EXPECT_EQ(counters.packetsReceived, test.received);
    }
    EXPECT_TRUE(frames.empty());
}

// A repair takes at most 256 shards: a frame or block that claims more is lost before a repair is
// tried, so no datagram makes the viewer lay out a block as large as the count it claims.
TEST_F(GameStreamVideoReceptionTest, AFrameClaimingMoreShardsThanARepairTakesIsLostUnrepaired) {
    std::size_t largestRepair = 0;
    const GameStreamFecReconstruct native = testing::nativeHostBridge().fecReconstruct();
    reception.setReconstruct([&](std::span<std::uint8_t> shards, std::span<const std::uint8_t> present,
                                 std::size_t data, std::size_t parity, std::size_t size) {
        largestRepair = std::max(largestRepair, present.size());
        return native(shards, present, data, parity, size);
    });
    // One block of 250 data and 10 parity shards: the 10 parity shards and data shards 10 to 249.
    std::vector<VideoPacketHeader> block;
    // 0x0AFA stands for 10 parity and 250 data shards. Indexes 10 to 259 make 250 datagrams, as
    // many as there are data shards, so the block would be ready for repair if 260 shards were
    // allowed.
    for (std::uint16_t index = 10; index < 260; ++index) {
        block.push_back(
            {.flags = 0x08, .packetIndex = index, .frameIndex = 61, .packetCount = 260, .parityInfo = 0x0AFA});
    }
    struct Case {
        const char* name;
        std::vector<VideoPacketHeader> headers;
        const char* firstRequest;
    };
    // With one data shard in the first case, any one shard would be enough to start a repair, and
    // this lone datagram would start it over 4096 shards.
    const std::vector<Case> cases = {
        {"one block of 4096 packets, 1 of them data",
         {{.packetIndex = 7, .frameIndex = 60, .packetCount = 4096, .parityInfo = 1}},
         "incomplete UDP frame 60 (0/4096 packets, keyframe=false)"},
        {"a block of 260 shards", block, "incomplete UDP frame 61 (0/260 packets, keyframe=false)"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        reception.reset();
        statistics = {};
        keyframeRequests.clear();
        for (const VideoPacketHeader& header : test.headers) sendCrafted(header, shard(100, 1200));
        EXPECT_EQ(largestRepair, 0U);
        // The second case sends 250 datagrams of a refused frame, so the number of losses is left
        // open and only the first request is compared. Its 0 packets show that the refusal
        // precedes the counting.
        EXPECT_GE(statistics.framesDiscarded, 1);
        ASSERT_FALSE(keyframeRequests.empty());
        EXPECT_EQ(keyframeRequests.front(), QString::fromUtf8(test.firstRequest));
        EXPECT_EQ(reception.bufferedBytes(), 0U);
    }
    EXPECT_TRUE(frames.empty());
}

TEST_F(GameStreamVideoReceptionTest, AnAlteredHeaderFailsAuthentication) {
    const testing::SessionLogCapture log;
    auto datagrams = testing::sealVideoFrame(testing::videoBytes(500), 5, true, VideoLayout::raw, keys);
    // Changed after sealing. The header stays readable, so the log can still name frame 5 and
    // packet 0, but authentication covers it and decryption fails.
    datagrams[0][1] = 2;
    send(datagrams[0]);
    EXPECT_EQ(statistics.decryptionFailures, 1);
    EXPECT_EQ(statistics.videoDatagrams, 1);
    EXPECT_EQ(reception.bufferedFrames(), 0u);
    EXPECT_TRUE(log.contains(QStringLiteral("WARN Failed to decrypt GameStream video datagram 5:0 (failures=1)")))
        << log.lines().join(u'\n').toStdString();
}

TEST_F(GameStreamVideoReceptionTest, WithoutADecoderAssembledFramesAreCountedButDropped) {
    const testing::SessionLogCapture log;
    // Replaces the decoder from SetUp. The window counts the complete frame all the same, while
    // framesAssembled rises only for a frame that is handed over, which is why the log later calls
    // frame 1 the first.
    reception.setDecoder(GsVideoCodec::H265, nullptr);
    sendFrame(0, true);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(window.receivedFrames, 1);
    EXPECT_EQ(statistics.framesAssembled, 0);
    EXPECT_TRUE(log.contains(QStringLiteral("WARN Dropping encoded frame without a configured decoder")));

    reception.setDecoder(GsVideoCodec::H265, [this](const GsVideoFrame& frame) { frames.push_back(frame); });
    sendFrame(1, true);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].codec, GsVideoCodec::H265);
    EXPECT_TRUE(log.contains(
        QStringLiteral("INFO Assembled first GameStream H.265 frame (frame=1, packets=3, bytes=3000, keyframe=true)")))
        << log.lines().join(u'\n').toStdString();
}

}  // namespace
}  // namespace lumaris::app
