/*
 * Publishes raw audio and video frames through PortableGameStreamMediaOutput and reads the result
 * back from loopback sockets. The fixture runs a publish coroutine to its end, then drains the
 * receiving socket and opens the datagrams with the keys and IV the output was configured with.
 * Destinations come from peer cells, and updating the video cell counts as a new destination even
 * when the address is unchanged. Until a keyframe goes to a new destination, other video frames
 * are withheld and the attached requester is asked for one. Video tests that expect frames to be
 * accepted therefore attach a requester first.
 */
#include "gamestream_media_output.hpp"

#include <gtest/gtest.h>

#include "gamestream/media_datagram.hpp"
#include "media_test_support.hpp"
#include "opus_test_decoder.hpp"

namespace lumaris::service {
namespace {

using namespace testing_support;

const std::array<std::uint8_t, 16> kVideoKey = {7, 1, 7, 2, 7, 3, 7, 4, 7, 5, 7, 6, 7, 7, 7, 8};
const std::array<std::uint8_t, 16> kAudioKey = {9, 1, 9, 2, 9, 3, 9, 4, 9, 5, 9, 6, 9, 7, 9, 8};
const std::array<std::uint8_t, 16> kIv = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

// Gives a configuration the output accepts, so a test can spoil one field and know what caused the
// refusal. The two keys have to differ, because equal keys are refused at creation.
StreamOutputConfig session_config() {
    StreamOutputConfig config;
    config.video_key = SecretBytes<16>(kVideoKey);
    config.audio_key = SecretBytes<16>(kAudioKey);
    config.iv = SecretBytes<16>(kIv);
    config.fec_enabled = true;
    config.fec_percent = 20;
    return config;
}

GameStreamVideoFrame video_frame(std::size_t size, bool keyframe, std::uint64_t timestamp_us = 0) {
    return {.data = SharedBytes::adopt(Bytes(size, 0x33)),
            .timestamp_us = timestamp_us,
            .width = 1280,
            .height = 720,
            .is_keyframe = keyframe};
}

// The count covers both channels interleaved: 960 samples are 480 stereo pairs, or 10 ms at 48
// kHz. The ramp wraps below 4000, so each value fits 16 bits; i = 109 gives 4033 % 4000 = 33.
GameStreamAudioFrame outputPcm(std::size_t samples, std::uint64_t timestamp_us) {
    GameStreamAudioFrame frame{.timestamp_us = timestamp_us};
    for (std::size_t i = 0; i < samples; ++i) frame.samples.push_back(static_cast<std::int16_t>((i * 37) % 4000));
    return frame;
}

class TestRequester : public PortableGameStreamRecoveryRequester {
public:
    // The call is counted before the answer is given, so a request that is answered with an error
    // counts as well.
    asio::awaitable<RecoveryRequestResult> request_recovery() override {
        ++calls;
        co_return answer;
    }
    std::size_t calls = 0;
    RecoveryRequestResult answer = RecoveryResult{.epoch = 1, .requested = true};
};

class MediaOutput : public ::testing::Test {
protected:
    void SetUp() override {
        // The cells get their endpoints only after the output exists, so the output has to learn
        // its destinations from the cells and not at creation.
        output = *PortableGameStreamMediaOutput::create(session_config(), video_socket, audio_socket, video_cell,
                                                        audio_cell);
        video_cell->update(video_viewer.endpoint());
        audio_cell->update(audio_viewer.endpoint());
    }

    PortableGameStreamMediaOutput::Result video(GameStreamVideoFrame frame) {
        return run(io, output->publish_video(std::move(frame)));
    }
    PortableGameStreamMediaOutput::Result audio(GameStreamAudioFrame frame) {
        return run(io, output->publish_audio(std::move(frame)));
    }
    // Draining empties the receiver, so a second call sees only what arrived since the first. A
    // datagram that does not open fails the test and is left out of the result.
    std::vector<OpenedAudioDatagram> received_audio() {
        std::vector<OpenedAudioDatagram> packets;
        for (const auto& datagram : audio_viewer.drain()) {
            auto opened = open_audio_datagram(AesGcm(kAudioKey), kIv, datagram);
            EXPECT_TRUE(opened);
            if (opened) packets.push_back(std::move(*opened));
        }
        return packets;
    }
    // The frame index of every frame whose first datagram arrived.
    std::vector<std::uint32_t> received_frames() {
        std::vector<std::uint32_t> frames;
        for (const auto& datagram : video_viewer.drain()) {
            auto opened = open_video_datagram(AesGcm(kVideoKey), kIv, datagram);
            EXPECT_TRUE(opened);
            // A frame may span several datagrams, and its index is taken from the one flagged as
            // first, so each frame is listed once.
            if (opened && (opened->header.flags & video_flags::kFirst)) frames.push_back(opened->header.frame_index);
        }
        return frames;
    }

    // Declared first because the receivers and sockets below are built on it, and members are
    // destroyed in reverse order, so it outlives them.
    asio::io_context io;
    LoopbackReceiver video_viewer{io};
    LoopbackReceiver audio_viewer{io};
    std::shared_ptr<LoopbackMediaSocket> video_socket = std::make_shared<LoopbackMediaSocket>(io);
    std::shared_ptr<LoopbackMediaSocket> audio_socket = std::make_shared<LoopbackMediaSocket>(io);
    std::shared_ptr<TestPeerCell> video_cell = std::make_shared<TestPeerCell>();
    std::shared_ptr<TestPeerCell> audio_cell = std::make_shared<TestPeerCell>();
    std::shared_ptr<PortableGameStreamMediaOutput> output;
};

TEST_F(MediaOutput, ConfigurationsOutsideGameStreamModeOrWithOneKeyAreRefused) {
    for (const std::uint8_t mode : {0, 2}) {
        auto config = session_config();
        config.transport_mode = mode;
        auto refused =
            PortableGameStreamMediaOutput::create(config, video_socket, audio_socket, video_cell, audio_cell);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "portable GameStream media output requires GameStream mode");
    }
    auto config = session_config();
    // This refusal carries a "failed:" prefix before the underlying reason, unlike the mode
    // refusal above.
    config.audio_key = config.video_key;
    auto refused = PortableGameStreamMediaOutput::create(config, video_socket, audio_socket, video_cell, audio_cell);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "portable GameStream media output failed: Video and audio encryption keys must be distinct");
}

TEST_F(MediaOutput, OneHundredMillisecondsOfPcmReachTheViewerAsFiveOpusPackets) {
    // 9600 interleaved samples are 4800 per channel, or 100 ms, which makes five packets of 20 ms.
    // The start of 1'000'000 µs becomes 48'000 ticks of the 48 kHz clock, and each packet adds
    // 960, so the last one is stamped 51'840.
    ASSERT_TRUE(audio(outputPcm(9600, 1'000'000)));
    const auto packets = received_audio();
    ASSERT_EQ(packets.size(), 5u);
    OpusTestDecoder decoder;
    for (std::size_t k = 0; k < packets.size(); ++k) {
        EXPECT_EQ(packets[k].header.sequence, k);
        EXPECT_EQ(packets[k].header.timestamp, 48'000 + 960 * k);
        EXPECT_EQ(decoder.decode(packets[k].payload), 960);
    }
}

TEST_F(MediaOutput, AnOverlongOrMalformedCallbackIsRefusedAndDropsWhatWasQueued) {
    ASSERT_TRUE(audio(outputPcm(960, 0)));
    // 9602 is one stereo pair above the limit, so the count is still even and size is the only
    // reason to refuse it.
    auto refused = audio(outputPcm(9602, 10'000));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "portable GameStream PCM callback is too large: 9602 samples (maximum 9600)");

    // The half frame queued before the refusal is gone: the next packet starts at 100 ms.
    ASSERT_TRUE(audio(outputPcm(960, 100'000)));
    // Two blocks of 10 ms fill one 20 ms packet, stamped 100'000 µs * 48 / 1000 = 4800. Had the
    // block from time 0 survived, the packet would have started there instead.
    ASSERT_TRUE(audio(outputPcm(960, 110'000)));
    auto packets = received_audio();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].header.timestamp, 4800u);

    auto mono = outputPcm(960, 120'000);
    mono.channels = 1;
    EXPECT_EQ(audio(std::move(mono)).error().message(), "GameStream PCM must be stereo, got 1 channel(s)");
}

TEST_F(MediaOutput, VideoFramesAreNumberedFromZeroAndRefusedFramesKeepTheirNumber) {
    const auto requester = std::make_shared<TestRequester>();
    // The local pointer has to stay alive for the whole test, because the output does not keep the
    // requester alive by itself.
    output->attach_recovery_requester(requester);
    ASSERT_TRUE(video(video_frame(5000, true)));
    ASSERT_TRUE(video(video_frame(300, false)));
    // The limit is 8388608 bytes (8 MiB), so this frame is one byte over. None of the three
    // refusals here uses up an index: the next accepted frame is number 2.
    EXPECT_EQ(video(video_frame(PortableGameStreamMediaOutput::kMaxAccessUnitBytes + 1, false)).error().message(),
              "portable GameStream video access unit has invalid size: 8388609 bytes");
    auto too_tall = video_frame(300, false);
    too_tall.height = 4321;
    EXPECT_EQ(video(std::move(too_tall)).error().message(), "invalid encoded video frame dimensions: 1280x4321");
    auto unanswered = video_frame(300, false);
    unanswered.recovery_epoch = 4;
    EXPECT_EQ(video(std::move(unanswered)).error().message(),
              "invalid recovery epoch 4: epoch acknowledgements require a keyframe");
    ASSERT_TRUE(video(video_frame(300, false)));
    EXPECT_EQ(received_frames(), (std::vector<std::uint32_t>{0, 1, 2}));
}

TEST_F(MediaOutput, AFrameTheViewerCannotUseAsksTheCaptureForAKeyframe) {
    // The destination is new and this is no keyframe, so a request is needed and there is nobody
    // to ask. The frame still takes index 0, unlike one refused for its contents.
    EXPECT_EQ(video(video_frame(300, false)).error().message(),
              "portable GameStream recovery requester is not attached");

    auto requester = std::make_shared<TestRequester>();
    EXPECT_TRUE(output->attach_recovery_requester(requester));
    // A second requester is turned down while the first is alive, and the first keeps receiving
    // the requests.
    EXPECT_FALSE(output->attach_recovery_requester(std::make_shared<TestRequester>()));
    // Publishing succeeds although nothing is sent: the frame takes index 1 and is withheld. That
    // is why the viewer's first frame below is number 2.
    ASSERT_TRUE(video(video_frame(300, false)));
    EXPECT_EQ(requester->calls, 1u);
    ASSERT_TRUE(video(video_frame(300, true)));
    ASSERT_TRUE(video(video_frame(300, false)));
    EXPECT_EQ(requester->calls, 1u);
    EXPECT_EQ(received_frames(), (std::vector<std::uint32_t>{2, 3}));

    // A new destination needs a keyframe again; a failing request is reported.
    requester->answer =
        std::unexpected(GameStreamCaptureRuntimeError::of(GameStreamCaptureRuntimeError::Kind::NotRunning));
    video_cell->update(video_viewer.endpoint());
    EXPECT_EQ(video(video_frame(300, false)).error().message(),
              "portable GameStream recovery request failed: GameStream capture runtime is not running");
    EXPECT_EQ(requester->calls, 2u);

    // Dropping the last owner detaches the requester, so the same error returns as before one was
    // attached.
    requester.reset();
    EXPECT_EQ(video(video_frame(300, false)).error().message(),
              "portable GameStream recovery requester is not attached");
    EXPECT_TRUE(received_frames().empty());
}

}  // namespace
}  // namespace lumaris::service
