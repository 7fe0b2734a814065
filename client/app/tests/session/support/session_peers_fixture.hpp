#pragma once

#include <QStringList>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "peer_connection_factory.hpp"
#include "session/remote_session_notifier.hpp"
#include "signaling_direct_connect.hpp"
#include "signaling_harness.hpp"
#include "test_webrtc_host.hpp"

namespace lumaris::app::testing {

// A viewer signed in at the service double with its signaling client registered, and a test host
// of the same account on the WebRTC engine; the session between them is opened the way the
// connection manager opens it: a direct connect, then the session for the host it named. Time
// runs on the harness's driven clock.
class SessionPeersFixture : public ::testing::Test {
protected:
    // Counts the decoded frames that reach the remote view.
    class FrameCounter final : public webrtc::VideoSink {
    public:
        void onFrame(std::shared_ptr<const webrtc::VideoFrame>) override { ++count; }
        std::atomic<int> count{0};
    };

    void SetUp() override;
    void TearDown() override;

    void startHost(TestWebRtcHost::Options options = {});
    // Direct connect to the host, then its session with the host as reconnect target, `prepare`d,
    // and `connect` awaited. Null (and a test failure) when the exchange failed.
    RemoteSessionNotifier* openSession(bool reconnectTarget = true,
                                       const std::function<void(RemoteSessionNotifier&)>& prepare = {});
    // Opens the session and waits until it shows decoded video; null (and a failure) otherwise.
    RemoteSessionNotifier* openConnectedSession(bool reconnectTarget = true);
    RemoteSessionNotifier& makeSession(const QString& hostClientId);

    // Runs the event loop until the session publishes `status` (within real-time `limit`).
    bool waitForStatus(SessionStatus status, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // One statistics period on the driven clock, then the loop runs until the poll it started has
    // published its sample (or failed); false when neither happened.
    bool tickStatistics();
    // The first state with `status` that the session published, even when a later one replaced it.
    std::optional<SessionState> firstPublished(SessionStatus status) const;
    QStringList sessionLog();
    qsizetype logged(const QString& text);
    // What the log files hold, all loggers together.
    qint64 logBytes();

    SignalingHarness harness;
    std::unique_ptr<webrtc::PeerConnectionFactory> factory;
    std::unique_ptr<SignalingService> viewer;
    std::unique_ptr<TestWebRtcHost> host;
    std::unique_ptr<SignalingDirectConnect> directConnect;
    RecordingConnectionManager manager;
    std::unique_ptr<RemoteSessionNotifier> session;
    FrameCounter frames;
    std::vector<SessionState> publishedStates;
    // The local clipboard of the sessions made from now on; none when the process has no desktop.
    std::function<std::unique_ptr<ClipboardIo>()> localClipboard = [] { return std::unique_ptr<ClipboardIo>(); };
};

}  // namespace lumaris::app::testing
