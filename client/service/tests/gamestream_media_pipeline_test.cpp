/*
 * Runs the whole media path, from a synthetic capture through the capture runtime and the media
 * output to a viewer that decodes H.264 and Opus. The test emits pictures or sound on the
 * backend's capture, the runtime hands them to the output, and encrypted datagrams arrive on
 * loopback receivers. Keyframe requests travel the other way, from the output through the runtime
 * to the capture. Delivery is asynchronous, so tests poll with eventually before they check a
 * result.
 */
#include <gtest/gtest.h>

#include <map>

#include "capture_test_support.hpp"
#include "gamestream/media_datagram.hpp"
#include "gamestream_capture_runtime.hpp"
#include "gamestream_media_output.hpp"
#include "h264_test_codec.hpp"
#include "media_test_support.hpp"
#include "opus_test_decoder.hpp"
#include "synthetic_gamestream_backend.hpp"

namespace lumaris::service {
namespace {

using namespace testing_support;

const std::array<std::uint8_t, 16> kGamestreamMediaPipelineVideoKey = {4,  8,  15, 16, 23, 42, 4,  8,
                                                                       15, 16, 23, 42, 4,  8,  15, 16};
const std::array<std::uint8_t, 16> kGamestreamMediaPipelineAudioKey = {42, 23, 16, 15, 8,  4,  42, 23,
                                                                       16, 15, 8,  4,  42, 23, 16, 15};
const std::array<std::uint8_t, 16> kGamestreamMediaPipelineIv = {0x31, 0x41, 0x59, 0x26, 0x53, 0x58, 9, 7,
                                                                 9,    3,    2,    3,    8,    4,    6, 2};
// The video test checks decoded pictures against this width and height, so change them together.
constexpr GameStreamCaptureDemand kPipelineDemand{.width = 320, .height = 240, .fps = 60, .bitrate_kbps = 2000};

// What a viewer makes of the video datagrams: whole frames by index, rebuilt from the data
// shards of their single parity block.
class ViewerVideo {
public:
    // Packets are grouped by frame index and kept between calls, so a frame may arrive over
    // several drains. A datagram that does not open ends this call, and the rest of its batch is
    // not taken.
    void take(const std::vector<Bytes>& datagrams) {
        for (const auto& datagram : datagrams) {
            auto opened = open_video_datagram(cipher_, kGamestreamMediaPipelineIv, datagram);
            ASSERT_TRUE(opened);
            frames_[opened->header.frame_index].push_back(std::move(*opened));
        }
    }

    // Frames whose every datagram arrived, in index order; each is handed out once.
    std::vector<std::pair<std::uint32_t, Bytes>> take_complete() {
        std::vector<std::pair<std::uint32_t, Bytes>> complete;
        for (auto it = frames_.begin(); it != frames_.end();) {
            const auto& packets = it->second;
            // The header's count covers parity as well as data packets, so a frame waits until
            // both have come. An entry is created only when a packet is added to it, so front()
            // has something to return.
            if (packets.size() != packets.front().header.packet_count) {
                ++it;
                continue;
            }
            const std::size_t data_shards = packets.front().header.data_shards;
            // Keyed by shard number, so the frame is joined in the right order whatever the order
            // of arrival. The pointers lead into the stored packets, which is why the entry is
            // erased only after the frame is built.
            std::map<std::uint16_t, const Bytes*> shards;
            for (const auto& packet : packets) {
                // Shard numbers from data_shards upwards are parity. They are skipped, because all
                // data shards are present by now and nothing needs rebuilding.
                if (packet.header.shard_field < data_shards) shards[packet.header.shard_field] = &packet.payload;
            }
            Bytes frame;
            for (const auto& [index, shard] : shards) {
                // Each data shard begins with its payload length in two bytes, low byte first:
                // 0x2c 0x01 means 0x012c = 300. Only that many bytes after the prefix belong to
                // the frame, and what follows them is left out.
                const std::size_t length = (*shard)[0] | ((*shard)[1] << 8);
                frame.insert(frame.end(), shard->begin() + 2, shard->begin() + 2 + static_cast<std::ptrdiff_t>(length));
            }
            complete.emplace_back(it->first, std::move(frame));
            it = frames_.erase(it);
        }
        return complete;
    }

private:
    AesGcm cipher_{kGamestreamMediaPipelineVideoKey};
    std::map<std::uint32_t, std::vector<OpenedVideoDatagram>> frames_;
};

class MediaPipeline : public ::testing::Test {
protected:
    void SetUp() override {
        StreamOutputConfig config;
        config.video_key = SecretBytes<16>(kGamestreamMediaPipelineVideoKey);
        config.audio_key = SecretBytes<16>(kGamestreamMediaPipelineAudioKey);
        config.iv = SecretBytes<16>(kGamestreamMediaPipelineIv);
        config.fec_enabled = true;
        config.fec_percent = 20;
        output = *PortableGameStreamMediaOutput::create(std::move(config), video_socket, audio_socket, video_cell,
                                                        audio_cell);
        video_cell->update(video_viewer.endpoint());
        audio_cell->update(audio_viewer.endpoint());
        // The runtime needs the output to start, and the output needs the runtime to ask for
        // keyframes, so the requester can only be attached as the last step.
        runtime = *io.await(PortableGameStreamCaptureRuntime::start_for_session(backend, output, 1, 8, kPipelineDemand));
        output->attach_recovery_requester(runtime);
    }
    // The runtime is stopped while the io context and the sockets still exist, since the members
    // are destroyed only after this.
    void TearDown() override { EXPECT_TRUE(io.await(runtime->stop())); }

    // Emits one picture and waits until the viewer holds it; answers its index and decoded picture.
    std::pair<std::uint32_t, std::optional<DecodedPicture>> next_picture() {
        EXPECT_EQ(backend->last_capture()->emit_video(), QueueSendResult::Sent);
        std::vector<std::pair<std::uint32_t, Bytes>> complete;
        // Each attempt adds the newly arrived datagrams to what the viewer already holds, then
        // looks for whole frames.
        EXPECT_TRUE(eventually([&] {
            viewer.take(video_viewer.drain());
            complete = viewer.take_complete();
            return !complete.empty();
        }));
        // A timeout leaves no frame, and two frames at once would make the answer ambiguous. Both
        // give an empty picture, which the caller's ASSERT_TRUE reports.
        if (complete.size() != 1) return {0, std::nullopt};
        return {complete[0].first, decoder.decode(complete[0].second)};
    }

    ThreadedIo io;
    LoopbackReceiver video_viewer{io.context()};
    LoopbackReceiver audio_viewer{io.context()};
    std::shared_ptr<LoopbackMediaSocket> video_socket = std::make_shared<LoopbackMediaSocket>(io.context());
    std::shared_ptr<LoopbackMediaSocket> audio_socket = std::make_shared<LoopbackMediaSocket>(io.context());
    std::shared_ptr<TestPeerCell> video_cell = std::make_shared<TestPeerCell>();
    std::shared_ptr<TestPeerCell> audio_cell = std::make_shared<TestPeerCell>();
    std::shared_ptr<SyntheticGameStreamBackend> backend = std::make_shared<SyntheticGameStreamBackend>();
    std::shared_ptr<PortableGameStreamMediaOutput> output;
    std::shared_ptr<PortableGameStreamCaptureRuntime> runtime;
    ViewerVideo viewer;
    // One decoder serves the whole test, because pictures that are not keyframes build on those
    // decoded before them.
    H264TestDecoder decoder;
};

TEST_F(MediaPipeline, CapturedVideoIsDecodedByTheViewerAndRecoversAfterADestinationChange) {
    const auto capture = backend->last_capture();
    for (std::uint32_t i = 0; i < 8; ++i) {
        const auto [index, picture] = next_picture();
        EXPECT_EQ(index, i);
        ASSERT_TRUE(picture) << "frame " << i;
        EXPECT_EQ(picture->width, 320);
        EXPECT_EQ(picture->height, 240);
        // The first keyframe reached a destination seen for the first time, which asks for
        // another; the encoder answers it with the next picture.
        if (i == 0) {
            ASSERT_TRUE(eventually([&] { return capture->keyframe_requests().size() == 1; }));
        }
    }
    // The keyframe asked for after picture 0 has been delivered among the following seven, which
    // ends the recovery.
    EXPECT_FALSE(runtime->recovery().active);

    // The viewer's address is confirmed anew: pictures wait for a keyframe, which is asked for.
    video_cell->update(video_viewer.endpoint());
    // This picture takes index 8 but never reaches the viewer, so the next one is expected as
    // number 9. Waiting for the second request before emitting again makes that next picture the
    // keyframe.
    ASSERT_EQ(capture->emit_video(), QueueSendResult::Sent);
    ASSERT_TRUE(eventually([&] { return capture->keyframe_requests() == std::vector<std::uint64_t>{1, 2}; }));
    const auto [index, picture] = next_picture();
    EXPECT_EQ(index, 9u);
    ASSERT_TRUE(picture);
    EXPECT_TRUE(picture->keyframe);
    // The recovery ends on the runtime's side, possibly after the viewer already has the picture,
    // hence the polling.
    EXPECT_TRUE(eventually([&] { return !runtime->recovery().active; }));
    EXPECT_TRUE(video_viewer.drain().empty());
}

TEST_F(MediaPipeline, CapturedSoundIsDecodedByTheViewer) {
    const auto capture = backend->last_capture();
    for (std::uint64_t block = 0; block < 10; ++block) {
        ASSERT_EQ(capture->emit_audio(480, 1'000'000 + block * 10'000), QueueSendResult::Sent);
        // Waiting for an empty backlog after each block keeps the blocks from piling up in the
        // capture's queue.
        ASSERT_TRUE(eventually([&] { return capture->backlog() == 0; }));
    }
    std::vector<Bytes> datagrams;
    // Draining removes datagrams, so they are collected across attempts. Ten blocks of 10 ms make
    // 100 ms, which is five packets of 20 ms; a sixth datagram would keep the condition from
    // holding.
    ASSERT_TRUE(eventually([&] {
        for (auto& datagram : audio_viewer.drain()) datagrams.push_back(std::move(datagram));
        return datagrams.size() == 5;
    }));
    OpusTestDecoder opus;
    for (std::size_t k = 0; k < datagrams.size(); ++k) {
        const auto packet =
            open_audio_datagram(AesGcm(kGamestreamMediaPipelineAudioKey), kGamestreamMediaPipelineIv, datagrams[k]);
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->header.sequence, k);
        EXPECT_EQ(packet->header.timestamp, 48'000 + 960 * k);
        EXPECT_EQ(opus.decode(packet->payload), 960);
    }
}

}  // namespace
}  // namespace lumaris::service
