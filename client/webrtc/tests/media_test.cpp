/*
 * Sends video and audio between two peers in one process and checks what comes out at the
 * receiving end. A pump feeds a source, the offerer's track carries it through real negotiation,
 * encoding and decoding, and a sink on the answerer's track records what arrives. MediaTest holds
 * the pair of peers and does the sending; the tests then wait on a sink or on the viewer's inbound
 * statistics until a condition holds, because media arrives in its own time. Sinks are locals
 * registered by address, so each test takes its sink off the track before returning. The last test
 * needs no peers and compares the advertised codecs with the installed GStreamer elements.
 */
#include "codec_capabilities.hpp"
#include "event_wait.hpp"
#include "loopback_peers.hpp"
#include "media_pumps.hpp"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace lumaris::webrtc {
namespace {

using testing::await;
using testing::FramePump;
using testing::LoopbackPeers;
using testing::TonePump;
using testing::waitUntil;

// Keeps the size and plane check of the latest frame plus a running count. The mutex lets a frame
// be stored on one thread while the test polls from another; each getter locks on its own, so two
// getters called in turn may describe different frames.
class CountingVideoSink : public VideoSink {
public:
    void onFrame(std::shared_ptr<const VideoFrame> frame) override {
        std::lock_guard lock(mutex_);
        ++frames_;
        width_ = frame->width();
        height_ = frame->height();
        // Compares with stride times height, not width times height, because rows may be padded: a
        // 640x360 frame with a stride of 640 needs at least 230400 bytes in plane 0. Plane 2 just
        // has to hold something.
        planesComplete_ = frame->plane(0).size() >= static_cast<std::size_t>(frame->stride(0)) * frame->height() &&
                          !frame->plane(2).empty();
    }
    int frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::pair<int, int> size() {
        std::lock_guard lock(mutex_);
        return {width_, height_};
    }
    bool planesComplete() {
        std::lock_guard lock(mutex_);
        return planesComplete_;
    }

private:
    std::mutex mutex_;
    int frames_ = 0;
    int width_ = 0;
    int height_ = 0;
    bool planesComplete_ = false;
};

// The loudest sample of the latest delivery.
class PeakAudioSink : public AudioSink {
public:
    // Samples are widened to int before abs, so -32768 gives 32768, which a 16-bit value cannot
    // hold. An empty delivery gives a peak of 0.
    void onSamples(std::span<const std::int16_t> interleaved, int channels, int sampleRate) override {
        int peak = 0;
        for (const std::int16_t sample : interleaved) peak = std::max(peak, std::abs(static_cast<int>(sample)));
        peak_ = peak;
        // Packs both numbers into one atomic so that they are read together: 2 channels at 48000
        // Hz give 248000. The two stay apart as long as the rate is below 100000.
        format_ = channels * 100000 + sampleRate;
        // Raised last, so a test that sees the new count reads the peak and format of this
        // delivery or of a later one.
        ++deliveries_;
    }
    int peak() const { return peak_.load(); }
    int deliveries() const { return deliveries_.load(); }
    int format() const { return format_.load(); }

private:
    std::atomic<int> peak_{0};
    std::atomic<int> deliveries_{0};
    std::atomic<int> format_{0};
};

class MediaTest : public ::testing::Test {
protected:
    // Sends the track from the offerer (the host) and waits for the viewer's track event.
    TrackEvent sendAndReceive(const std::shared_ptr<MediaStreamTrack>& track, const std::string& streamId) {
        // The sender is kept in sender_ for tests that change its parameters or its track.
        // Failures here are EXPECTs, because gtest's ASSERT macros work only in functions that
        // return void.
        auto sender = peers_.offerer().addTrack(track, {streamId});
        EXPECT_TRUE(sender) << sender.error().message();
        if (sender) sender_ = *sender;
        std::optional<TrackEvent> received;
        // Connected before negotiating, since the event can arrive while negotiate() is still
        // running.
        QObject::connect(&peers_.answerer(), &PeerConnection::trackReceived,
                         [&](const TrackEvent& event) { received = event; });
        // Touches a fixture member and no local, so unlike the handler above it can stay connected
        // after this method returns.
        QObject::connect(&peers_.answerer(), &PeerConnection::streamAdded,
                         [this](std::shared_ptr<MediaStream> stream) { addedStreams_.push_back(stream); });
        const auto error = peers_.negotiate();
        EXPECT_FALSE(error) << error->message();
        EXPECT_TRUE(waitUntil([&] { return received.has_value(); }));
        // The handler writes to the local `received` by reference, so it has to be gone before
        // this method returns.
        QObject::disconnect(&peers_.answerer(), &PeerConnection::trackReceived, nullptr, nullptr);
        // When no event came, the caller gets an empty one whose track is null; tests therefore
        // assert event.track before using it.
        return received.value_or(TrackEvent{});
    }

    // The viewer's inbound video statistics, once they satisfy the condition.
    std::optional<RtcStats> inboundVideoWhen(const std::function<bool(const RtcStats&)>& condition,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // Polls with a new report each time until one video entry satisfies the condition. On
        // timeout the result stays empty, so the return value of waitUntil is not needed.
        std::optional<RtcStats> found;
        waitUntil(
            [&] {
                auto report = await(peers_.answerer().getStats());
                // Two things can go wrong: the future gives no answer in time, or it answers with
                // an error. Both just lead to another try.
                if (!report || !*report) return false;
                for (const RtcStats* stats : (*report)->ofType("inbound-rtp")) {
                    if (stats->text("kind") == "video" && condition(*stats)) {
                        // Copied out, because the report that the pointer leads into is a local of
                        // this lambda.
                        found = *stats;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }

    double bytesReceived() {
        const auto stats = inboundVideoWhen([](const RtcStats&) { return true; });
        return stats ? stats->number("bytesReceived").value_or(0) : 0;
    }

    // fakesink stands in for the speakers, so the playback branch runs without a sound server.
    PeerConnectionFactory factory_{EngineOptions{.audioOutput = "fakesink"}};
    // Declared after factory_ because members are built in order and this one is built from it;
    // destruction runs the other way, so the peers go before their factory.
    LoopbackPeers peers_{factory_};
    std::shared_ptr<RtpSender> sender_;
    std::vector<std::shared_ptr<MediaStream>> addedStreams_;
};

TEST_F(MediaTest, VideoFromAFrameSourceIsDecodedAtTheOtherEnd) {
    auto source = std::make_shared<VideoTrackSource>(30);
    auto track = MediaStreamTrack::createVideoTrack("screen-track", source);
    FramePump pump(source, 640, 360, 30);
    // Created before the negotiation, so that the same offer covers the data channel and the
    // video.
    ASSERT_TRUE(peers_.offerer().createDataChannel("input-reliable"));
    const TrackEvent event = sendAndReceive(track, "screen-stream");
    ASSERT_TRUE(event.track);
    EXPECT_TRUE(event.track->isRemote());
    EXPECT_EQ(event.track->kind(), MediaKind::Video);
    ASSERT_EQ(event.streams.size(), 1u);
    EXPECT_EQ(event.streams.front()->id(), "screen-stream");
    EXPECT_EQ(event.streams.front()->trackById(event.track->id()), event.track);
    ASSERT_EQ(addedStreams_.size(), 1u);
    EXPECT_EQ(addedStreams_.front(), event.streams.front());

    CountingVideoSink sink;
    event.track->addSink(&sink);
    ASSERT_TRUE(waitUntil([&] { return sink.frames() >= 10; }));
    EXPECT_EQ(sink.size(), std::make_pair(640, 360));
    EXPECT_TRUE(sink.planesComplete());

    // A figure the report does not have yet counts as 0 and fails the condition, so the wait goes
    // on instead of accepting a half-filled report.
    const auto stats = inboundVideoWhen([](const RtcStats& s) {
        return s.number("framesDecoded").value_or(0) > 10 && s.number("framesPerSecond").value_or(0) > 5;
    });
    ASSERT_TRUE(stats);
    EXPECT_GE(stats->number("framesReceived").value_or(0), stats->number("framesDecoded").value_or(0));
    EXPECT_EQ(stats->number("frameWidth"), 640.0);
    EXPECT_EQ(stats->number("frameHeight"), 360.0);
    EXPECT_EQ(stats->text("decoderImplementation"), "FFmpeg");
    EXPECT_GT(stats->number("bytesReceived").value_or(0), 0);
    // Checked for presence alone: a loss or jitter of zero is a valid reading on loopback.
    EXPECT_TRUE(stats->number("packetsReceived"));
    EXPECT_TRUE(stats->number("packetsLost"));
    EXPECT_TRUE(stats->number("jitter"));
    const auto report = await(peers_.answerer().getStats());
    // The codec entry is looked up in a newer report than the one that named it, so its id has to
    // stay the same from one report to the next.
    const RtcStats* codec = (*report)->byId(stats->text("codecId").value_or(""));
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->text("mimeType"), "video/H264");
    const auto settings = event.track->settings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->width, 640);

    event.track->setEnabled(false);
    // Lets events that are already queued run before the count is taken.
    QCoreApplication::processEvents();
    const int framesWhileDisabled = sink.frames();
    const auto decodedBefore = inboundVideoWhen([](const RtcStats&) { return true; })->number("framesDecoded");
    // Waits until the decoder has gone past its earlier count. Without this the sink could be
    // quiet merely because no video came in, and the next check would prove nothing.
    ASSERT_TRUE(inboundVideoWhen([&](const RtcStats& s) { return s.number("framesDecoded") > decodedBefore; }));
    // One more frame is allowed, for a delivery already under way when the track was disabled.
    EXPECT_LE(sink.frames(), framesWhileDisabled + 1);
    event.track->removeSink(&sink);
}

TEST_F(MediaTest, SenderParametersSteerBitrateFrameRateAndSize) {
    auto source = std::make_shared<VideoTrackSource>(30);
    // Noise hardly compresses, so the bitrate limit decides how large the frames get; a plain
    // picture could stay far below both limits and hide the change.
    FramePump pump(source, 640, 360, 30, FramePump::Picture::Noise);
    const TrackEvent event = sendAndReceive(MediaStreamTrack::createVideoTrack("screen", source), "screen");
    ASSERT_TRUE(event.track);
    ASSERT_TRUE(sender_);
    ASSERT_TRUE(inboundVideoWhen([](const RtcStats& s) { return s.number("framesDecoded").value_or(0) > 5; }));

    // The encoder spends its bitrate over the frames its frame rate promises, so the bits of a
    // frame times that rate show the bitrate it aims at, however few frames a busy machine
    // makes in a second. Frames from before a change are let through first; noise makes the
    // encoder's frame sizes swing, so the high rate is averaged over five seconds of frames.
    const auto bitrateAt = [&](double frameRate, int settling, int measured) {
        // Bytes and frames come from the same report, so they belong to the same moment.
        const auto counters = [&] {
            const auto stats = inboundVideoWhen([](const RtcStats&) { return true; });
            return std::make_pair(stats->number("bytesReceived").value_or(0),
                                  stats->number("framesDecoded").value_or(0));
        };
        const auto framesReach = [&](double count) {
            const auto reached = [&](const RtcStats& s) { return s.number("framesDecoded") >= count; };
            EXPECT_TRUE(inboundVideoWhen(reached, std::chrono::seconds(60)));
        };
        framesReach(counters().second + settling);
        const auto [bytesBefore, framesBefore] = counters();
        framesReach(framesBefore + measured);
        const auto [bytesAfter, framesAfter] = counters();
        // Bits per frame times the nominal rate: 1250000 bytes over 150 frames at 30 fps give
        // 2000000 bit/s.
        return (bytesAfter - bytesBefore) * 8.0 / (framesAfter - framesBefore) * frameRate;
    };
    RtpParameters high = sender_->parameters();
    ASSERT_EQ(high.encodings.size(), 1u);
    high.encodings[0].maxBitrate = 2'000'000;
    ASSERT_TRUE(sender_->setParameters(high));
    // At 30 fps this lets one second of frames pass and then measures five.
    const double highBitrate = bitrateAt(30, 30, 150);

    RtpParameters low = high;
    low.encodings[0].maxBitrate = 300'000;
    low.encodings[0].maxFramerate = 10;
    // Divides both sides: 640x360 becomes 320x180, which the statistics below must show.
    low.encodings[0].scaleResolutionDownBy = 2.0;
    low.degradationPreference = DegradationPreference::MaintainFramerate;
    ASSERT_TRUE(sender_->setParameters(low));
    EXPECT_EQ(sender_->parameters().encodings[0].maxBitrate, 300'000);
    const auto scaled = inboundVideoWhen([](const RtcStats& s) {
        // A missing rate counts as 99 and so fails the limit; a default of 0 would pass it before
        // the encoder had slowed down. The limit of 12 leaves some room above the 10 asked for.
        return s.number("frameWidth") == 320.0 && s.number("framesPerSecond").value_or(99) <= 12;
    });
    ASSERT_TRUE(scaled) << "the viewer never saw 320-pixel frames at 10 fps";
    EXPECT_EQ(scaled->number("frameHeight"), 180.0);
    const double lowBitrate = bitrateAt(10, 10, 20);
    // The limits differ by more than six times, so asking for half leaves room for an encoder that
    // misses its target. The check after it makes sure that the high rate really was high.
    EXPECT_LT(lowBitrate, highBitrate / 2) << "high " << highBitrate << " bit/s, low " << lowBitrate << " bit/s";
    EXPECT_GT(highBitrate, 1'000'000);

    RtpParameters invalid = low;
    invalid.encodings[0].scaleResolutionDownBy = 0.5;
    EXPECT_EQ(sender_->setParameters(invalid).error().code, ErrorCode::InvalidParameters);
    // A refused change must leave the earlier parameters in force, not a mixture of both.
    EXPECT_EQ(sender_->parameters().encodings[0].scaleResolutionDownBy, 2.0);
}

TEST_F(MediaTest, ReplacingTheTrackSwitchesTheSourceTheViewerSees) {
    auto first = std::make_shared<VideoTrackSource>(30);
    auto second = std::make_shared<VideoTrackSource>(30);
    FramePump firstPump(first, 640, 360, 30);
    // The two sources differ in size, so the size of a received frame tells which source it came
    // from.
    FramePump secondPump(second, 320, 240, 30);
    const TrackEvent event = sendAndReceive(MediaStreamTrack::createVideoTrack("monitor-0", first), "screen");
    ASSERT_TRUE(event.track);
    CountingVideoSink sink;
    event.track->addSink(&sink);
    ASSERT_TRUE(waitUntil([&] { return sink.size() == std::make_pair(640, 360); }));

    auto audio = MediaStreamTrack::createAudioTrack("sound", std::make_shared<AudioTrackSource>());
    // A video sender refuses an audio track, and the valid replacement below still works
    // afterwards.
    EXPECT_EQ(sender_->replaceTrack(audio).error().code, ErrorCode::InvalidTrack);
    auto replacement = MediaStreamTrack::createVideoTrack("monitor-1", second);
    ASSERT_TRUE(sender_->replaceTrack(replacement));
    EXPECT_EQ(sender_->track(), replacement);
    // No second negotiate() takes place: the new source has to reach the same remote track and the
    // same sink.
    EXPECT_TRUE(waitUntil([&] { return sink.size() == std::make_pair(320, 240); }));
    event.track->removeSink(&sink);
}

TEST_F(MediaTest, AudioIsSentReceivedAndSwitchable) {
    auto source = std::make_shared<AudioTrackSource>();
    auto track = MediaStreamTrack::createAudioTrack("system-audio", source);
    TonePump pump(source);
    const TrackEvent event = sendAndReceive(track, "screen");
    ASSERT_TRUE(event.track);
    EXPECT_EQ(event.track->kind(), MediaKind::Audio);
    PeakAudioSink sink;
    event.track->addSink(&sink);

    // Judges the level from fresh sound. With 40 deliveries so far it waits for the 46th, up to a
    // second, before reading the peak, and tries again until the level fits. Between 100 and 4000
    // a peak counts as neither loud nor silent, which leaves room for what a lossy codec adds.
    const auto settlesTo = [&](bool loud) {
        return waitUntil([&] {
            const int deliveries = sink.deliveries();
            waitUntil([&] { return sink.deliveries() > deliveries + 5; }, std::chrono::milliseconds(1000));
            return loud ? sink.peak() > 4000 : sink.peak() < 100;
        });
    };
    ASSERT_TRUE(settlesTo(true)) << "the tone never arrived";
    EXPECT_EQ(sink.format(), 2 * 100000 + 48000);

    // First the receiving end is switched off, then the sending end. The tone has to return in
    // between, so each silence can be put down to one switch.
    event.track->setEnabled(false);
    EXPECT_TRUE(settlesTo(false)) << "a disabled remote track still plays";
    event.track->setEnabled(true);
    EXPECT_TRUE(settlesTo(true));

    track->setEnabled(false);
    EXPECT_TRUE(settlesTo(false)) << "a disabled local track still sends sound";
    track->setEnabled(true);
    EXPECT_TRUE(settlesTo(true));
    event.track->removeSink(&sink);
}

// RTCP times only the streams an end sends; the viewer sends none and still learns its round trip.
TEST_F(MediaTest, AReceiveOnlyViewerLearnsItsSelectedPairsRoundTrip) {
    auto source = std::make_shared<VideoTrackSource>(30);
    FramePump pump(source, 320, 180, 30);
    ASSERT_TRUE(sendAndReceive(MediaStreamTrack::createVideoTrack("screen", source), "screen").track);

    std::optional<double> roundTrip;
    ASSERT_TRUE(waitUntil([&] {
        const auto report = await(peers_.answerer().getStats());
        if (!report || !*report) return false;
        for (const RtcStats* pair : (*report)->ofType("candidate-pair")) {
            // A succeeded pair without the figure leaves this empty, and the wait goes on.
            if (pair->text("state") == "succeeded") roundTrip = pair->number("currentRoundTripTime");
        }
        return roundTrip.has_value();
    })) << "the viewer's selected pair has no round trip";
    // Loopback takes next to no time, so there is no useful lower limit beyond zero.
    EXPECT_GE(*roundTrip, 0.0);
}

TEST(CodecCapabilities, ListWhatTheRegistryCanDepayloadAndDecode) {
    const auto video = CodecCapabilities::receiverCapabilities(MediaKind::Video);
    const auto h264 = std::ranges::find(video, std::string("video/H264"), &RtpCodecCapability::mimeType);
    ASSERT_NE(h264, video.end());
    EXPECT_EQ(h264->clockRate, 90000);
    // The find call returns a reference that the caller has to release; afterwards the pointer is
    // compared with null and not followed.
    const auto installed = [](const char* factory) {
        GstElementFactory* found = gst_element_factory_find(factory);
        if (found != nullptr) gst_object_unref(found);
        return found != nullptr;
    };
    const bool av1 = std::ranges::find(video, std::string("video/AV1"), &RtpCodecCapability::mimeType) != video.end();
    // Equality works both ways: a codec listed without its elements fails, and so does one left
    // out although they are installed. For H265 below, the decoder element counts as well.
    EXPECT_EQ(av1, installed("rtpav1depay") && installed("av1parse"));
    const bool h265 = std::ranges::find(video, std::string("video/H265"), &RtpCodecCapability::mimeType) != video.end();
    EXPECT_EQ(h265, installed("rtph265depay") && installed("h265parse") && installed("avdec_h265"));

    const auto audio = CodecCapabilities::receiverCapabilities(MediaKind::Audio);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio.front().mimeType, "audio/opus");
    EXPECT_EQ(audio.front().channels, 2);
}

}  // namespace
}  // namespace lumaris::webrtc
