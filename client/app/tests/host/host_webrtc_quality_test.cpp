/*
 * Runs a viewer peer against a hosting harness: each test sends JSON over the "input-reliable"
 * channel, waits for the answers the viewer collected, then checks them against the capturer
 * double, the transport, the video sender's encoding and the host's log. Answers are awaited by
 * their running total per message type, so a test has to keep count of those that came earlier.
 * State that must not have changed is read after an answer has shown that the host got that far.
 * The second fixture has no viewer peer; it calls the transport's monitor selection directly and
 * checks what the native host double was asked.
 */
#include <gtest/gtest.h>

#include "await_task.hpp"
#include "host_webrtc_harness.hpp"

// Quality requests and monitor selection of a WebRTC viewer over the real input channel between
// two peers of the engine; the capture reports 2560 x 1440 pixels and host-mode time moves only
// with the driven clock.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::compactJson;
using testing::waitUntil;

// Only the side effect matters: initialising this constant sets the environment variable before a
// test body runs. The value itself is not read, hence maybe_unused.
[[maybe_unused]] const bool kSyntheticDisplayForQuality = qputenv("LUMARIS_SYNTHETIC_DISPLAY", "1");

const QString kQualityViewer = QStringLiteral("viewer-q");
const QString kQualitySession = QStringLiteral("session-q");

class HostWebRtcQualityTest : public ::testing::Test {
protected:
    // The display size and sources are set before the host starts, because the session's first
    // capture is made during this set-up. A fatal failure here skips the test body, but TearDown
    // still runs.
    void SetUp() override {
        h.capturer->reportedSize = webrtc::TrackSettings{2560, 1440, 30};
        h.capturer->sources = {{"0", "Screen A", "screen"}, {"1", "Screen B", "screen"}};
        ASSERT_TRUE(h.start());
        ASSERT_TRUE(h.startHosting());
        viewer = std::make_unique<testing::TestHostViewer>(h, *h.factory, kQualityViewer, kQualitySession);
        h.sendFromViewer(QStringLiteral("ConnectionRequest"), h.connectionRequest(kQualityViewer, kQualitySession));
        ASSERT_TRUE(h.awaitSentByHost(QStringLiteral("SdpOffer"), 1));
        // Each pass pumps the viewer's signaling, and only once the peers are connected does it
        // try a ping. The wait ends when the channel accepts that ping, so test bodies can assert
        // on every send from their first line.
        ASSERT_TRUE(waitUntil(
            [&] {
                viewer->pump();
                return h.transport->isPeerConnected() && viewer->send("input-reliable", compactJson({{"type", "ping"}}));
            },
            20s))
            << h.hostLog().join(u'\n').toStdString();
    }
    void TearDown() override {
        viewer.reset();
        h.stopHosting();
    }

    // The assertion is fatal only for this helper: a failed send marks the test as failed, but the
    // calling test body goes on.
    void send(const QJsonObject& message) { ASSERT_TRUE(viewer->send("input-reliable", compactJson(message))); }
    // The host's messages of `type` to the viewer, waiting until there are `count`.
    QStringList received(const QString& type, qsizetype count) {
        // Plain substring match on compact JSON, so it relies on the messages having no space
        // after the colon.
        const auto ofType = [&] {
            return viewer->reliableMessages.filter(QStringLiteral("\"type\":\"%1\"").arg(type));
        };
        // The result of the wait is dropped: after ten seconds the caller gets whatever has come
        // and has to check the size itself. A count of 0 is met at once, which makes the call a
        // snapshot without waiting. The list may also hold more than `count` messages.
        waitUntil([&] { return ofType().size() >= count; }, 10s);
        return ofType();
    }
    // The host has read everything sent before: the monitor information it owes, `total` with the
    // answer to a listing sent now, has come.
    void awaitHostReadAll(qsizetype total) {
        // `total` counts from the start of the test, not from this call, and includes the answers
        // that select_monitor messages bring. One answer too many fails as well, since the size
        // must match exactly.
        send({{"type", "get_monitors"}});
        ASSERT_EQ(received("monitor_info", total).size(), total);
    }
    // Returns a copy of the first encoding of the first sender that carries a video track, so call
    // it again after each change. Senders without a track are passed over.
    webrtc::RtpEncodingParameters videoEncoding() const {
        for (const auto& sender : h.transport->peerConnection()->senders()) {
            if (sender->track() && sender->track()->kind() == webrtc::MediaKind::Video) {
                return sender->parameters().encodings.front();
            }
        }
        // A fatal assertion cannot be used in a function that returns a value, so the failure is
        // recorded and default parameters are returned.
        ADD_FAILURE() << "no video sender";
        return {};
    }
    // Polls, because a log line may appear later than the answer the test has already seen. A line
    // logged earlier in the test matches too.
    bool logged(const QString& text) {
        return waitUntil([&] { return !h.hostLog().filter(text).isEmpty(); });
    }

    // The viewer is built from the harness and its factory, so it is declared after the harness
    // and destroyed before it.
    testing::HostWebRtcHarness h;
    std::unique_ptr<testing::TestHostViewer> viewer;
};

TEST_F(HostWebRtcQualityTest, RequestsAreAnsweredInOrderAndOnlyEverScaleDown) {
    // The request with this id of 129 characters is refused, and its answer leaves the id out; the
    // empty id is refused too, but comes back in the answer.
    const QString longId(129, u'x');
    // The scale is the capture's size divided by the requested one, held at 1.0 or more: width
    // 1280 gives 2560 / 1280 = 2.0, height 720 gives 1440 / 720 = 2.0, and width 3840 would give
    // 0.67 and becomes 1.0. With neither side given the scale is 1.0.
    const struct {
        QJsonObject request;
        QString answer;
    } cases[] = {
        {{{"type", "quality"}, {"width", 1280}, {"bitrate", 4000}, {"fps", 30}, {"request_id", "half"}},
         R"({"type":"quality_result","request_id":"half","ok":true,"reason":"applied","scale":2.0})"},
        {{{"type", "quality"}, {"width", 3840}, {"bitrate", 8000}, {"fps", 60}},
         R"({"type":"quality_result","ok":true,"reason":"applied","scale":1.0})"},
        {{{"type", "quality"}, {"height", 720}, {"bitrate", 3000}, {"fps", 30}},
         R"({"type":"quality_result","ok":true,"reason":"applied","scale":2.0})"},
        {{{"type", "quality"}, {"bitrate", 2500}, {"fps", 24}, {"request_id", "rates"}},
         R"({"type":"quality_result","request_id":"rates","ok":true,"reason":"applied","scale":1.0})"},
        {{{"type", "quality"}, {"bitrate", 2500}, {"fps", 24}, {"request_id", longId}},
         R"({"type":"quality_result","ok":false,"reason":"invalid_request"})"},
        {{{"type", "quality"}, {"bitrate", 2500}, {"fps", 24}, {"request_id", ""}},
         R"({"type":"quality_result","request_id":"","ok":false,"reason":"invalid_request"})"},
        {{{"type", "quality"}, {"bitrate", 10}, {"fps", 24}},
         R"({"type":"quality_result","ok":false,"reason":"invalid_request"})"},
    };
    // All requests go out before the first answer is awaited; the comparison by index below
    // therefore checks the order of the answers as well as their text.
    for (const auto& c : cases) send(c.request);
    const QStringList answers = received("quality_result", std::size(cases));
    ASSERT_EQ(answers.size(), qsizetype(std::size(cases))) << viewer->reliableMessages.join(u'\n').toStdString();
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(answers[qsizetype(i)], cases[i].answer) << i;

    // The last one applied holds: rates only, at the capture's own size.
    const webrtc::RtpEncodingParameters encoding = videoEncoding();
    // 2500 kbps arrive at the encoder as 2500 x 1000 bits per second. The three refused requests
    // came after this one and left its values in place.
    EXPECT_EQ(encoding.maxBitrate, 2500000);
    EXPECT_EQ(encoding.maxFramerate, 24.0);
    EXPECT_EQ(encoding.scaleResolutionDownBy, 1.0);
    // Scaling happens at the encoder: the capture kept its full size although two requests asked
    // for half of it.
    EXPECT_EQ(h.transport->captureWidth(), 2560);
    EXPECT_EQ(h.transport->captureHeight(), 1440);
    EXPECT_TRUE(logged("Applied WebRTC quality: 1280xnative, 4000kbps, 30fps, scale=2.0"));
    EXPECT_TRUE(logged("Applied WebRTC quality: nativexnative, 2500kbps, 24fps, scale=1.0"));
}

TEST_F(HostWebRtcQualityTest, TheScreenIsCapturedAtTheRequestedRateOrTheRequestIsNotApplied) {
    // Looks up the latest capture request each time it is called, so the same lambda shows the
    // rate before and after a change.
    const auto askedRate = [&] { return h.capturer->lastConstraints->mandatory.at("frameRate"); };
    ASSERT_EQ(askedRate(), webrtc::ConstraintValue(std::int64_t{30})) << "a session starts at 30";

    send({{"type", "quality"}, {"bitrate", 20000}, {"fps", 60}, {"request_id", "sixty"}});
    ASSERT_EQ(received("quality_result", 1).value(0),
              R"({"type":"quality_result","request_id":"sixty","ok":true,"reason":"applied","scale":1.0})");
    // The session's own capture was the first request and the change to 60 is the second, made on
    // the same display. The stream's id follows that number, hence "screen-2".
    EXPECT_EQ(h.capturer->requests, 2);
    EXPECT_EQ(h.capturer->lastConstraints->deviceId, "0");
    EXPECT_EQ(askedRate(), webrtc::ConstraintValue(std::int64_t{60}));
    EXPECT_EQ(h.transport->capturedStream()->id(), "screen-2");
    EXPECT_EQ(h.transport->capturedStream()->videoTracks().front()->settings()->frameRate, 60);
    EXPECT_EQ(videoEncoding().maxFramerate, 60.0);

    // The same rate again is no new capture; above the capturer's 60 the capture stays at 60.
    send({{"type", "quality"}, {"bitrate", 20000}, {"fps", 120}});
    // The answer has to be in before the request count is read; otherwise a count of 2 could just
    // mean that the host had not read the message yet.
    ASSERT_EQ(received("quality_result", 2).size(), 2);
    EXPECT_EQ(h.capturer->requests, 2);

    // A capturer that cannot go beyond 30: the viewer is not told it gets 45.
    h.capturer->maximumFrameRate = 30;
    send({{"type", "quality"}, {"bitrate", 8000}, {"fps", 45}, {"request_id", "short"}});
    ASSERT_EQ(received("quality_result", 3).value(2),
              R"({"type":"quality_result","request_id":"short","ok":false,"reason":"capture_rate_unavailable"})");
    EXPECT_TRUE(logged("Could not capture at 45fps: the capture runs at 30 frames per second"));
    // 20000 kbps is the value of the last applied request, whereas the refused one asked for 8000.
    EXPECT_EQ(videoEncoding().maxBitrate, 20000000) << "the rejected request changed no encoding";
    EXPECT_TRUE(h.hostLog().filter(QStringLiteral("Applied WebRTC quality: nativexnative, 8000kbps, 45fps")).isEmpty());

    // What it can capture it applies.
    send({{"type", "quality"}, {"bitrate", 8000}, {"fps", 30}, {"request_id", "thirty"}});
    ASSERT_EQ(received("quality_result", 4).value(3),
              R"({"type":"quality_result","request_id":"thirty","ok":true,"reason":"applied","scale":1.0})");
    EXPECT_EQ(videoEncoding().maxFramerate, 30.0);
}

TEST_F(HostWebRtcQualityTest, ASwitchedMonitorIsCapturedAndKeepsTheConfirmedQuality) {
    send({{"type", "quality"}, {"width", 1280}, {"bitrate", 4000}, {"fps", 30}});
    // The quality has to be confirmed before the switch is sent, since the test is about a
    // confirmed quality surviving the change of capture.
    ASSERT_EQ(received("quality_result", 1).size(), 1);
    send({{"type", "select_monitor"}, {"index", 1}});
    const QStringList infos = received("monitor_info", 1);
    ASSERT_EQ(infos.size(), 1);
    EXPECT_EQ(infos.front(), R"({"type":"monitor_info","count":2,"index":1})");
    EXPECT_EQ(h.transport->selectedMonitorIndex(), 1);
    // The quality request asked for 30 frames per second, the rate a session starts with, so it
    // caused no capture of its own: one request for the session and one for the switch.
    EXPECT_EQ(h.capturer->requests, 2);
    ASSERT_TRUE(h.capturer->lastConstraints.has_value());
    // The capturer is asked for the source's id, taken from the listing at the selected index,
    // here "1" for Screen B.
    EXPECT_EQ(h.capturer->lastConstraints->deviceId, "1");
    EXPECT_EQ(h.transport->capturedStream()->id(), "screen-2");
    EXPECT_EQ(videoEncoding().scaleResolutionDownBy, 2.0) << "the confirmed quality is restored on the new capture";
    EXPECT_TRUE(logged(kQualityViewer + " now capturing monitor 1 (Screen B)"));

    // Out of range, and the one already captured: nothing changes, the answer says where it is.
    send({{"type", "select_monitor"}, {"index", 5}});
    send({{"type", "select_monitor"}, {"index", 1}});
    const QStringList later = received("monitor_info", 3);
    // Both picks are answered although neither switches anything: one answer from before plus
    // these two makes three.
    ASSERT_EQ(later.size(), 3);
    EXPECT_EQ(later[1], R"({"type":"monitor_info","count":2,"index":1})");
    EXPECT_EQ(later[2], R"({"type":"monitor_info","count":2,"index":1})");
    EXPECT_TRUE(logged("Ignoring out-of-range monitor selection 5 (2 displays)"));
    EXPECT_EQ(h.capturer->requests, 2);

    // Without a source listing the host still answers, as a host with one display.
    h.capturer->failListing = true;
    send({{"type", "get_monitors"}});
    EXPECT_EQ(received("monitor_info", 4).value(3), R"({"type":"monitor_info","count":1,"index":1})");
    EXPECT_TRUE(logged("Could not enumerate displays for monitor control: no displays to list"));
}

// A viewer that floods its input channel with what the host refuses costs the log a few lines of
// each kind, however many it sends.
TEST_F(HostWebRtcQualityTest, AFloodOfRefusedMessagesCostsTheLogAFewLinesOfEachKind) {
    constexpr int kFlood = 300;
    // The fraction in x is what gets each of these messages refused. They bring no answer, so they
    // do not count in the total awaited below.
    for (int i = 0; i < kFlood; ++i) send({{"type", "mouse"}, {"action", "move"}, {"x", 10.5}, {"y", 3}});
    for (int i = 0; i < 20; ++i) send({{"type", "select_monitor"}, {"index", 5}});
    // Each of the 20 refused picks is answered with monitor information and the listing adds one,
    // which makes 21. Only after that is the log complete enough to count.
    awaitHostReadAll(21);
    const QStringList log = h.hostLog();
    // The clock is not advanced, so the whole flood falls into one window. Both kinds reach the
    // full number of lines, which shows that 300 refusals of one kind use up nothing of the
    // other's allowance.
    EXPECT_EQ(log.filter("Failed to handle input message: x is not an integer").size(),
              PeerRefusalLog::kLinesPerWindow);
    EXPECT_EQ(log.filter("Ignoring out-of-range monitor selection 5 (2 displays)").size(),
              PeerRefusalLog::kLinesPerWindow);
}

// The viewer's quality dialog lists the host's display modes: the captured display's size, as
// the host's GameStream side reports it.
TEST_F(HostWebRtcQualityTest, TheDisplayModesNameTheCapturedDisplay) {
    send({{"type", "list_display_modes"}});
    // The size is the one the capturer reports since SetUp, and the refresh rate is given as 0.
    // The two literals join into one string without a break.
    EXPECT_EQ(received("display_modes", 1).value(0),
              R"({"type":"display_modes","modes":[{"width":2560,"height":1440,"refresh":0}],)"
              R"("current":{"width":2560,"height":1440}})");
}

TEST_F(HostWebRtcQualityTest, ARequestThatWaitedFourSecondsBehindAMonitorSwitchExpires) {
    // The switch's capture request now stays open, so the quality request sent after it has to
    // wait. The second pick does not wait: it is ignored and answered at once.
    h.capturer->hangRequests = true;
    send({{"type", "select_monitor"}, {"index", 1}});
    send({{"type", "quality"}, {"width", 1280}, {"bitrate", 4000}, {"fps", 30}, {"request_id", "late"}});
    send({{"type", "select_monitor"}, {"index", 1}});
    // Two answers are due, one for the ignored pick and one for the listing; the switch in
    // progress has not answered yet.
    awaitHostReadAll(2);
    EXPECT_TRUE(logged("Monitor switch already in progress for " + kQualityViewer + "; ignoring pick 1"));
    EXPECT_EQ(received("monitor_info", 2).front(), R"({"type":"monitor_info","count":2,"index":0})");
    EXPECT_TRUE(received("quality_result", 0).isEmpty()) << "the quality request waits for the switch";

    // The viewer stays active meanwhile, as a connected one does.
    qsizetype infos = 2;
    // Five steps of 9 s make 45 s, with a keepalive in each so that the viewer is not silent for
    // the whole time. The expected total goes 3, 4, 5, 6 and then 8, because the switch runs into
    // its timeout between 36 and 45 s.
    for (int step = 0; step < 5; ++step) {
        h.advance(9s);
        send({{"type", "keepalive"}});
        // The last step also ends the switch, which then answers too.
        infos += step == 4 ? 2 : 1;
        awaitHostReadAll(infos);
    }
    const QStringList answers = received("quality_result", 1);
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers.front(),
              R"({"type":"quality_result","request_id":"late","ok":false,"reason":"request_expired"})");
    EXPECT_TRUE(logged("Could not switch capture to monitor 1: Screen capture permission/source selection timed out"));
    EXPECT_EQ(received("monitor_info", 8).last(), R"({"type":"monitor_info","count":2,"index":0})");
    EXPECT_EQ(h.transport->selectedMonitorIndex(), 0);
    // The failed switch left the first capture running: it is still the session's original stream,
    // on monitor 0.
    EXPECT_EQ(h.transport->capturedStream()->id(), "screen-1");
}

TEST_F(HostWebRtcQualityTest, AnEncoderThatOutlivesTheDeadlineEndsTheSession) {
    h.hangSenderParameters = true;
    send({{"type", "quality"}, {"width", 1280}, {"bitrate", 4000}, {"fps", 30}, {"request_id", "stuck"}});
    // The host must have read the request before the clock moves, so that the steps of 3900 ms and
    // 100 ms add up to its deadline of 4000 ms.
    awaitHostReadAll(1);
    h.advance(3900ms);
    EXPECT_TRUE(received("quality_result", 0).isEmpty());
    h.advance(100ms);
    const QStringList answers = received("quality_result", 1);
    ASSERT_EQ(answers.size(), 1) << h.hostLog().join(u'\n').toStdString();
    EXPECT_EQ(answers.front(),
              R"({"type":"quality_result","request_id":"stuck","ok":false,"reason":"encoder_timeout"})");
    // The viewer still gets its answer, and then the whole peer connection goes, together with the
    // viewer's registration and the confirmed quality.
    EXPECT_TRUE(waitUntil([&] { return !h.transport->hasMainPeerConnection(); }));
    EXPECT_FALSE(h.registry->webRtcViewerId().has_value());
    EXPECT_FALSE(h.transport->confirmedQualityRequest().has_value());
}

// A GameStream viewer's pick, as the control relay and the clipboard companion make it: the native
// host switches the display it streams.
class HostGameStreamMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The ids differ from the list positions on purpose: a display id of 7 or 9 cannot be
        // mistaken for index 0 or 1.
        h.capturer->sources = {{"7", "Screen A", "screen"}, {"9", "Screen B", "screen"}};
        ASSERT_TRUE(h.start());
        ASSERT_TRUE(h.startHosting());
        h.sendFromViewer(QStringLiteral("ConnectionRequest"), h.connectionRequest(kGameStreamViewer, "s1", true));
        ASSERT_TRUE(h.awaitSentByHost(QStringLiteral("ConnectionResponse"), 1));
        ASSERT_TRUE(h.registry->isGameStreamViewer(kGameStreamViewer));
    }
    void TearDown() override { h.stopHosting(); }

    void pick(int index) {
        // Success here does not mean that the display changed: a pick whose answer lacks the size
        // passes as well, so callers check the outcome themselves. The index must lie within the
        // two sources.
        ASSERT_TRUE(testing::waitWithin(h.transport->applyMonitorSelection(
            kGameStreamViewer, index, h.capturer->sources[std::size_t(index)], std::nullopt)));
    }

    const QString kGameStreamViewer = QStringLiteral("viewer-gs");
    testing::HostWebRtcHarness h;
};

TEST_F(HostGameStreamMonitorTest, TheNativeHostSwitchesOnlyWhatItHasNotAndAnAnswerWithoutASizeChangesNothing) {
    // Already on monitor 0, but the native host was never told: the first pick goes through.
    pick(0);
    EXPECT_EQ(h.gameStream->count("set_display"), 1u);
    EXPECT_EQ(h.gameStream->lastArguments("set_display").get("display_id").asInt64(), std::optional<std::int64_t>(7));
    EXPECT_EQ(h.registry->gameStreamDisplaySelection(kGameStreamViewer),
              (GameStreamDisplaySelection{.displayId = 7, .width = 1920, .height = 1080}));
    EXPECT_EQ(h.transport->monitorIndexForViewer(kGameStreamViewer), 0);
    pick(0);
    EXPECT_EQ(h.gameStream->count("set_display"), 1u) << "the same monitor again does nothing";

    // The native host reports success but no size. The call is counted, yet the viewer's monitor
    // stays 0, which is why the same pick is sent again below instead of being taken for done.
    h.gameStream->answer("set_display", engine::ValueMap{{"success", true}});
    pick(1);
    EXPECT_EQ(h.gameStream->count("set_display"), 2u);
    EXPECT_FALSE(h.hostLog().filter("GameStream display switch omitted backing-pixel dimensions").isEmpty());
    EXPECT_EQ(h.transport->monitorIndexForViewer(kGameStreamViewer), 0);

    h.gameStream->answer("set_display", engine::ValueMap{{"success", true}, {"width", 2560}, {"height", 1440}});
    pick(1);
    EXPECT_EQ(h.transport->monitorIndexForViewer(kGameStreamViewer), 1);
    EXPECT_EQ(h.registry->gameStreamDisplaySelection(kGameStreamViewer),
              (GameStreamDisplaySelection{.displayId = 9, .width = 2560, .height = 1440}));
    // The two selections are kept apart: the viewer's own is now 1, the WebRTC capture's is still
    // 0, and no capture was ever requested.
    EXPECT_EQ(h.transport->selectedMonitorIndex(), 0) << "the WebRTC capture's monitor is another";
    EXPECT_EQ(h.capturer->requests, 0);
}

}  // namespace
}  // namespace lumaris::app
