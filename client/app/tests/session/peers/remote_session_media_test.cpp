#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "await_task.hpp"
#include "session_peers_fixture.hpp"
#include "task_probe.hpp"

// A viewer session against a test host on the WebRTC engine, with the service double as
// signaling: readiness, reconnect and the audio switch.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

class RemoteSessionMedia : public testing::SessionPeersFixture {
protected:
    // The remote stream's first audio track once there is one; null when none came.
    static std::shared_ptr<webrtc::MediaStreamTrack> firstAudioTrack(const RemoteSessionNotifier& session) {
        std::shared_ptr<webrtc::MediaStreamTrack> track;
        waitUntil(
            [&] {
                const auto stream = session.remoteStream();
                if (stream && !stream->audioTracks().empty()) track = stream->audioTracks().front();
                return track != nullptr;
            },
            20s);
        return track;
    }
};

TEST_F(RemoteSessionMedia, CountsAsConnectedAtTheFirstDecodedFrameWithoutWaitingForStatistics) {
    startHost({.videoFlowing = false});
    RemoteSessionNotifier* opened = openSession();
    ASSERT_NE(opened, nullptr);
    ASSERT_TRUE(waitUntil([&] { return host->connected(); }, 20s)) << "the transport did not come up";
    ASSERT_TRUE(
        waitUntil([&] { return logged("transport connected; waiting for the first decoded video frame") > 0; }));

    for (int second = 0; second < 3; ++second) ASSERT_TRUE(tickStatistics());
    EXPECT_EQ(opened->state().status, SessionStatus::Connecting);
    EXPECT_TRUE(manager.connected.isEmpty());

    // The driven clock stands still from here: no statistics poll runs.
    host->setVideoFlowing(true);
    ASSERT_TRUE(waitForStatus(SessionStatus::Connected));
    // The view is handed the stream through the engine's queue, which may still be draining when the
    // first frame's notice arrives: the frames reach it just after.
    EXPECT_TRUE(waitUntil([&] { return frames.count > 0; }, 5s));
    EXPECT_EQ(manager.connected, QStringList{host->clientId()});
    EXPECT_EQ(logged("WebRTC media ready via decoded video frame"), 1);
    EXPECT_FALSE(opened->remoteFrameSize().isEmpty()) << "the pointer has a picture to map onto";

    ASSERT_TRUE(tickStatistics());
    EXPECT_EQ(logged("WebRTC media ready via"), 1) << "readiness is published once";
    EXPECT_FALSE(opened->state().stats.resolution.isEmpty()) << "the statistics still measure the stream";
}

TEST_F(RemoteSessionMedia, AConnectedTransportWithoutVideoIsGivenUpAfterFifteenSeconds) {
    startHost({.videoFlowing = false});
    RemoteSessionNotifier* opened = openSession(false);
    ASSERT_NE(opened, nullptr);
    ASSERT_TRUE(
        waitUntil([&] { return logged("transport connected; waiting for the first decoded video frame") > 0; }, 20s));

    for (int second = 1; second < 15; ++second) ASSERT_TRUE(tickStatistics());
    EXPECT_EQ(opened->state().status, SessionStatus::Connecting);
    harness.clock.advance(1s);
    ASSERT_TRUE(waitForStatus(SessionStatus::Error));
    EXPECT_EQ(opened->state().errorMessage, QStringLiteral("Connection lost"));
    EXPECT_EQ(logged("no decoded video frame arrived within 15s"), 1);
    EXPECT_TRUE(manager.connected.isEmpty());
}

// The host goes away for good: six reconnect attempts, each a direct connect the service refuses,
// then the session gives up with the text the screen offers a retry for.
TEST_F(RemoteSessionMedia, AHostThatIsGoneGetsSixAttemptsThenTheSessionFails) {
    startHost();
    RemoteSessionNotifier* opened = openConnectedSession();
    ASSERT_NE(opened, nullptr);
    const QString hostClientId = host->clientId();

    host->kill();
    ASSERT_TRUE(waitForStatus(SessionStatus::Reconnecting));
    ASSERT_EQ(manager.recoveries.size(), 1u) << "the connection manager is asked first";
    EXPECT_EQ(manager.recoveries.front().hostId, hostClientId);
    EXPECT_FALSE(manager.recoveries.front().flags.terminal);

    for (int attempt = 1; attempt <= 6; ++attempt) {
        harness.clock.advance(attempt == 1 ? RemoteSessionNotifier::kFirstReconnectDelay
                                           : RemoteSessionNotifier::kNextReconnectDelay);
        ASSERT_TRUE(waitUntil([&] { return logged("Reconnect attempt error: Direct connection failed.") == attempt; }))
            << "attempt " << attempt;
        EXPECT_EQ(opened->state().status, SessionStatus::Reconnecting);
    }
    EXPECT_EQ(directConnect->requests(), 1 + 6);

    harness.clock.advance(RemoteSessionNotifier::kNextReconnectDelay);
    ASSERT_TRUE(waitForStatus(SessionStatus::Error));
    EXPECT_EQ(opened->state().errorMessage, QStringLiteral("Reconnection failed — tap to try again"));
    EXPECT_EQ(directConnect->requests(), 1 + 6);
    EXPECT_FALSE(opened->reconnectInProgress());

    // The screen's "tap to try again": a new recovery whose first attempt starts at once.
    opened->retryReconnect();
    opened->retryReconnect();
    ASSERT_TRUE(waitForStatus(SessionStatus::Reconnecting));
    EXPECT_FALSE(opened->state().errorMessage);
    harness.clock.advance(0ms);
    ASSERT_TRUE(waitUntil([&] { return logged("Reconnect attempt error: Direct connection failed.") == 7; }));
    EXPECT_EQ(logged("Reconnect attempt 1/6"), 2);
    EXPECT_EQ(directConnect->requests(), 1 + 7);
}

// The host's signaling connection drops and comes back under a new client id: the attempt
// authenticates the host afresh, answers its new offer and shows video again.
TEST_F(RemoteSessionMedia, AReconnectAttemptBringsTheVideoBack) {
    startHost();
    RemoteSessionNotifier* opened = openConnectedSession();
    ASSERT_NE(opened, nullptr);
    const QString firstHostClientId = host->clientId();
    const int framesBefore = frames.count;

    ASSERT_EQ(harness.service->dropSignaling(firstHostClientId), 1);
    ASSERT_TRUE(waitForStatus(SessionStatus::Reconnecting));
    harness.clock.advance(1s);
    ASSERT_TRUE(waitUntil([&] { return !host->clientId().isEmpty() && host->clientId() != firstHostClientId; }))
        << "the host did not come back";

    harness.clock.advance(RemoteSessionNotifier::kFirstReconnectDelay - 1s);
    ASSERT_TRUE(waitUntil([&] { return host->offersSent() == 2 && host->connected(); }, 20s));
    ASSERT_TRUE(waitUntil([&] { return frames.count > framesBefore + 10; }, 20s)) << "no video after the reconnect";
    // The engine's counters may lag the frames the view got; a few more samples, well before the
    // next attempt would be due.
    for (int second = 0; second < 5 && opened->state().status != SessionStatus::Connected; ++second) {
        ASSERT_TRUE(tickStatistics());
        waitForStatus(SessionStatus::Connected, 1s);
    }
    ASSERT_EQ(opened->state().status, SessionStatus::Connected);
    EXPECT_EQ(opened->hostId(), host->clientId());
    EXPECT_EQ(logged("Reconnect attempt 1/6"), 1);
    EXPECT_EQ(logged("Reconnect attempt 2/6"), 0);
    EXPECT_EQ(manager.connected.size(), 2);
}

// What the host said on the transport that a reconnect replaces goes with it: a host-control
// command still waiting for its confirmation ends unknown at once, the host-control offer is
// withdrawn until a host makes it again, the display modes are forgotten, and the cursor of the
// host that comes back, whose position revisions start again, is taken.
TEST_F(RemoteSessionMedia, AReconnectForgetsWhatTheReplacedTransportCarried) {
    startHost();
    RemoteSessionNotifier* opened = openConnectedSession();
    ASSERT_NE(opened, nullptr);
    std::optional<CursorData> shown;
    opened->setCursorListener([&shown](const CursorData& cursor) { shown = cursor; });
    for (const char* message : {R"({"type":"host_control_capability","protocol":1})",
                                R"({"type":"cursor","x":40,"y":30,"positionRevision":7})",
                                R"({"type":"display_modes","modes":[{"width":1920,"height":1080,"refresh":60}],)"
                                R"("current":{"width":1920,"height":1080}})"}) {
        ASSERT_TRUE(host->sendToViewer(QString::fromUtf8(message)));
    }
    ASSERT_TRUE(waitUntil(
        [&] { return opened->hostControlCapable() && shown && opened->currentHostDisplaySize().has_value(); }));

    const QString firstHostClientId = host->clientId();
    ASSERT_EQ(harness.service->dropSignaling(firstHostClientId), 1);
    ASSERT_TRUE(waitForStatus(SessionStatus::Reconnecting));
    harness.clock.advance(1s);
    const testing::TaskProbe<HostControlCommandResult> restart(opened->sendRestart());
    ASSERT_TRUE(waitUntil([&] { return host->reliableMessages().join(u'\n').contains(u"\"restart\""); }));
    ASSERT_TRUE(waitUntil([&] { return !host->clientId().isEmpty() && host->clientId() != firstHostClientId; }))
        << "the host did not come back";

    // The attempt replaces the transport well within the command's 5 s.
    harness.clock.advance(RemoteSessionNotifier::kFirstReconnectDelay - 1s);
    ASSERT_TRUE(waitUntil([&] { return restart.settled(); })) << "the command still waits for the old host";
    EXPECT_EQ(restart.value(), HostControlCommandResult::Indeterminate);
    EXPECT_FALSE(opened->hostControlCapable());
    EXPECT_FALSE(opened->cursor().has_value());
    EXPECT_TRUE(opened->hostDisplayModes().isEmpty());
    EXPECT_FALSE(opened->currentHostDisplaySize().has_value());

    ASSERT_TRUE(waitUntil([&] { return host->offersSent() == 2 && host->connected(); }, 20s));
    ASSERT_TRUE(waitUntil(
        [&] { return host->sendToViewer(QStringLiteral(R"({"type":"cursor","x":5,"y":6,"positionRevision":1})")); },
        20s));
    EXPECT_TRUE(waitUntil([&] { return shown && shown->x == 5; })) << "the new host's cursor was dropped";
    EXPECT_FALSE(opened->hostControlCapable()) << "the new host offered nothing";
}

TEST_F(RemoteSessionMedia, RemoteAudioSwitchesOffAndOn) {
    // Loud buffers and the run of silent ones since the last loud one, as the view would play them.
    class SoundMeter final : public webrtc::AudioSink {
    public:
        void onSamples(std::span<const std::int16_t> samples, int, int) override {
            if (std::ranges::any_of(samples, [](std::int16_t sample) { return std::abs(sample) > 256; })) {
                ++loud;
                silentRun = 0;
            } else {
                ++silentRun;
            }
        }
        std::atomic<int> loud{0};
        std::atomic<int> silentRun{0};
    } meter;

    startHost({.audio = true});
    RemoteSessionNotifier* opened =
        openSession(true, [](RemoteSessionNotifier& session) { session.setRemoteAudioEnabled(false); });
    ASSERT_NE(opened, nullptr);
    const std::shared_ptr<webrtc::MediaStreamTrack> sound = firstAudioTrack(*opened);
    ASSERT_NE(sound, nullptr) << "no audio track arrived";
    EXPECT_FALSE(sound->enabled()) << "a track that arrives after muting starts muted";
    sound->addSink(&meter);
    EXPECT_TRUE(waitUntil([&] { return meter.silentRun >= 20; }, 20s));
    EXPECT_EQ(meter.loud, 0);

    opened->setRemoteAudioEnabled(true);
    EXPECT_TRUE(sound->enabled());
    EXPECT_TRUE(waitUntil([&] { return meter.loud > 0; }, 20s)) << "the sound did not come back";

    opened->setRemoteAudioEnabled(false);
    EXPECT_FALSE(sound->enabled());
    meter.silentRun = 0;
    EXPECT_TRUE(waitUntil([&] { return meter.silentRun >= 20; }, 20s)) << "the sound was not muted";
    EXPECT_EQ(logged("WebRTC remote audio muted"), 2);
    EXPECT_EQ(logged("WebRTC remote audio enabled"), 1);
    sound->removeSink(&meter);
}

TEST_F(RemoteSessionMedia, RefreshingRestartsTheAudioUnlessItIsMutedMeanwhile) {
    startHost({.audio = true});
    RemoteSessionNotifier* opened = openSession();
    ASSERT_NE(opened, nullptr);
    const std::shared_ptr<webrtc::MediaStreamTrack> sound = firstAudioTrack(*opened);
    ASSERT_NE(sound, nullptr) << "no audio track arrived";
    ASSERT_TRUE(sound->enabled());

    opened->refreshAudioOutput();
    EXPECT_FALSE(sound->enabled());
    harness.clock.advance(RemoteSessionNotifier::kAudioRefreshPause - 1ms);
    EXPECT_FALSE(sound->enabled());
    harness.clock.advance(1ms);
    EXPECT_TRUE(sound->enabled());
    EXPECT_EQ(logged("Audio track re-enabled: "), 1);

    opened->refreshAudioOutput();
    opened->setRemoteAudioEnabled(false);
    harness.clock.advance(RemoteSessionNotifier::kAudioRefreshPause);
    EXPECT_FALSE(sound->enabled()) << "muting during the pause keeps the track muted";
    EXPECT_EQ(logged("Audio track re-enabled: "), 1);

    opened->refreshAudioOutput();
    EXPECT_EQ(logged("Refreshing audio track: "), 2) << "refreshing while muted does nothing";
}

}  // namespace
}  // namespace lumaris::app
