/*
 * Sets up a viewer and a host on one engine and opens a session between them, from signaling to
 * decoded video. A test calls `startHost` first, then one of the open methods, which run the
 * direct connect, build the session for the client id it returned and await its connection. The
 * session's published states and decoded frames collect in the fixture, and the wait helpers run
 * on them. Timeouts of the waits are real time, while the statistics poll moves only when the
 * driven clock is advanced.
 */
#include "session_peers_fixture.hpp"

#include <QDirIterator>
#include <QFileInfo>

#include <iostream>

#include "await_task.hpp"
#include "loopback_viewer_configuration.hpp"

namespace lumaris::app::testing {

// The order matters: the harness has to run before a service can connect, the viewer connects
// before it registers, and the direct connect keeps a reference to the finished viewer service. A
// failed assertion leaves the later members null.
void SessionPeersFixture::SetUp() {
    ASSERT_TRUE(harness.start());
    factory = std::make_unique<webrtc::PeerConnectionFactory>(webrtc::EngineOptions{.audioOutput = ""});
    viewer = harness.makeService();
    ASSERT_TRUE(harness.connect(*viewer));
    ASSERT_TRUE(harness.registerViewer(*viewer));
    directConnect = std::make_unique<SignalingDirectConnect>(*viewer, harness.clock);
}

void SessionPeersFixture::TearDown() {
    // What the session logged tells why a run over real peers went wrong.
    if (HasFailure()) {
        for (const QString& line : sessionLog()) std::cerr << line.toStdString() << '\n';
    }
    // The tracks are shared objects that others may still hold after the session is gone, so the
    // fixture's frame sink is taken off them first. Without a remote stream the loop runs over an
    // empty list.
    if (session) {
        for (const auto& track : session->remoteStream() ? session->remoteStream()->videoTracks()
                                                         : std::vector<std::shared_ptr<webrtc::MediaStreamTrack>>{}) {
            track->removeSink(&frames);
        }
    }
    // Users go before what they use: the session refers to the viewer service, the factory and the
    // direct connect, the host to the factory, and the direct connect to the viewer service.
    session.reset();
    host.reset();
    directConnect.reset();
    viewer.reset();
    factory.reset();
}

// Has to come before `openSession`, which reads the host's device id without a null check.
void SessionPeersFixture::startHost(TestWebRtcHost::Options options) {
    host = std::make_unique<TestWebRtcHost>(harness, *factory, options);
    ASSERT_TRUE(host->start());
}

// Replaces the fixture's session, so a reference returned by an earlier call ends here. The
// published states and the frame count are not reset and run on across sessions. The session is
// not connected yet, which leaves room for settings that must be in place before `connect`.
RemoteSessionNotifier& SessionPeersFixture::makeSession(const QString& hostClientId) {
    RemoteSessionServices services{.clock = harness.clock,
                                   .signaling = *viewer,
                                   .settings = *harness.settings,
                                   .peers = *factory,
                                   .connectionManager = manager,
                                   .directConnect = *directConnect,
                                   .iceConfiguration = loopbackViewerIceConfiguration,
                                   .clipboard = localClipboard};
    session = std::make_unique<RemoteSessionNotifier>(std::move(services), hostClientId);
    // The session is its own context object, so the connection ends with it, and the states are
    // recorded from before `connect` on.
    QObject::connect(session.get(), &RemoteSessionNotifier::stateChanged, session.get(),
                     [this](const SessionState& state) { publishedStates.push_back(state); });
    session->setRemoteStreamCallback([this](std::shared_ptr<webrtc::MediaStream> stream) {
        for (const auto& track : stream->videoTracks()) track->addSink(&frames);
    });
    return *session;
}

// Needs a started host. An outer empty result means that the wait ran out, an inner one that the
// exchange itself failed; the failure text tells the two apart.
RemoteSessionNotifier* SessionPeersFixture::openSession(bool reconnectTarget,
                                                        const std::function<void(RemoteSessionNotifier&)>& prepare) {
    const auto connected = waitWithin(directConnect->directConnectToDevice(host->deviceId(), {}, QStringLiteral("auto"),
                                                                           {.timeout = std::chrono::seconds(30)}));
    if (!connected || !*connected) {
        ADD_FAILURE() << "direct connect failed: "
                      << (connected ? connected->error().message.toStdString() : "time-out");
        return nullptr;
    }
    RemoteSessionNotifier& opened = makeSession(**connected);
    // The reconnect target and `prepare` are applied before `connect`, so the first connection
    // already runs with them.
    if (reconnectTarget) opened.setReconnectInfo(host->deviceId(), std::nullopt);
    if (prepare) prepare(opened);
    if (!waitWithin(opened.connect())) {
        ADD_FAILURE() << "connect did not complete";
        return nullptr;
    }
    return &opened;
}

RemoteSessionNotifier* SessionPeersFixture::openConnectedSession(bool reconnectTarget) {
    RemoteSessionNotifier* opened = openSession(reconnectTarget);
    if (opened == nullptr) return nullptr;
    // Three conditions in order: a frame was decoded, a statistics period brought a published
    // state or a logged failure, and the status is Connected. The tick is needed because the
    // driven clock does not reach the next poll by itself.
    if (!waitUntil([&] { return frames.count > 0; }, std::chrono::seconds(20)) || !tickStatistics() ||
        !waitForStatus(SessionStatus::Connected)) {
        ADD_FAILURE() << "the session did not show video";
        return nullptr;
    }
    return opened;
}

bool SessionPeersFixture::waitForStatus(SessionStatus status, std::chrono::milliseconds limit) {
    return waitUntil([&] { return session && session->state().status == status; }, limit);
}

// Searches from the oldest state on, over all sessions the fixture made, so a short-lived status
// is found even though `waitForStatus` would miss it.
std::optional<SessionState> SessionPeersFixture::firstPublished(SessionStatus status) const {
    for (const SessionState& state : publishedStates) {
        if (state.status == status) return state;
    }
    return std::nullopt;
}

// Both counts are taken before the clock moves, because the poll may finish at once. With 3 states
// and no failure before, a fourth state or a first failure line ends the wait. Any published state
// counts, not only one that carries statistics.
bool SessionPeersFixture::tickStatistics() {
    const std::size_t changes = publishedStates.size();
    const qsizetype failures = logged(QStringLiteral("Failed to collect stats"));
    harness.clock.advance(RemoteSessionNotifier::kStatsPeriod);
    return waitUntil([&] {
        return publishedStates.size() > changes || logged(QStringLiteral("Failed to collect stats")) > failures;
    });
}

// The brackets are part of the match, so a line that merely mentions RemoteSession in its text
// stays out.
QStringList SessionPeersFixture::sessionLog() {
    return harness.logLines().filter(QStringLiteral("] [RemoteSession] "));
}

qsizetype SessionPeersFixture::logged(const QString& text) {
    return sessionLog().filter(text).size();
}

qint64 SessionPeersFixture::logBytes() {
    // Sizes are read from disk, so buffered lines have to be written out first.
    harness.log.flush();
    qint64 bytes = 0;
    for (QDirIterator files(harness.directory.filePath(QStringLiteral("logs")), QDir::Files); files.hasNext();)
        bytes += QFileInfo(files.next()).size();
    return bytes;
}

}  // namespace lumaris::app::testing
