/*
 * Follows WebRTC sessions and the companion connections of GameStream viewers from admission to
 * clean-up. Tests put service messages in with sendFromViewer, wait for the host's with
 * awaitSentByHost, and pump a viewer peer so that it answers the offer; a viewer that is not
 * pumped leaves the host waiting. Deadlines are reached by advancing the harness clock, while
 * connecting, decoding and closing take real time and are polled. A step is therefore awaited, by
 * its log line or message, before the clock moves or something is counted. The parameterised
 * fixture runs the same checks for the clipboard and the file companion.
 */
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>

#include "await_task.hpp"
#include "host/host_viewer_opened_channels.hpp"
#include "host_webrtc_harness.hpp"
#include "ice_agent_threads.hpp"

// Host mode's WebRTC side with real peers on the engine: a viewer played by the test answers the
// host's offer over the service double; host-mode time moves only with the driven clock.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

// Evaluated for its effect on the environment, ahead of the tests; nothing reads the result.
[[maybe_unused]] const bool kSyntheticDisplayForWebRtc = qputenv("LUMARIS_SYNTHETIC_DISPLAY", "1");

// Several expected log lines below spell out "viewer-1" and "session-1", so these values cannot
// change on their own.
const QString kWebRtcViewer = QStringLiteral("viewer-1");
const QString kWebRtcSession = QStringLiteral("session-1");

// SetUp only starts the harness. Hosting and admission are left to the tests, because some need a
// viewer that has not answered yet, some a connected one and some a GameStream viewer.
class HostWebRtcTransportTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(h.start()); }
    void TearDown() override {
        // May be null, since tests with a GameStream viewer do not create this one. The peer goes
        // before hosting stops.
        viewer.reset();
        h.stopHosting();
    }

    bool logged(const QString& text) {
        return waitUntil([&] { return !h.hostLog().filter(text).isEmpty(); });
    }
    // Admits the viewer on WebRTC and waits for the host's offer.
    void admit() {
        ASSERT_TRUE(h.startHosting());
        viewer = std::make_unique<testing::TestHostViewer>(h, *h.factory, kWebRtcViewer, kWebRtcSession);
        h.sendFromViewer(QStringLiteral("ConnectionRequest"), h.connectionRequest(kWebRtcViewer, kWebRtcSession));
        // The viewer has not been pumped at this point, so the offer is still unanswered. The
        // tests on early candidates and on the missing answer depend on that; connect() starts
        // pumping afterwards.
        ASSERT_TRUE(h.awaitSentByHost(QStringLiteral("SdpOffer"), 1));
    }
    void connect() {
        admit();
        ASSERT_TRUE(waitUntil(
            [&] {
                // Signaling moves on only when pumped, so this is repeated in each pass of the
                // wait until the host sees the connection.
                viewer->pump();
                return h.transport->isPeerConnected();
            },
            20s))
            << h.hostLog().join(u'\n').toStdString()
            << "\nviewer: " << webrtc::stateName(viewer->peer->connectionState()) << " ice "
            << webrtc::stateName(viewer->peer->iceConnectionState());
    }
    testing::HostWebRtcHarness h;
    std::unique_ptr<testing::TestHostViewer> viewer;
};

TEST_F(HostWebRtcTransportTest, TheViewerAnswersConnectsAndDecodesTheCapturedScreenWithOneCursorPolicy) {
    connect();
    ASSERT_TRUE(waitUntil(
        [&] {
            viewer->pump();
            // Five decoded frames show that media really arrives, which a connected state alone
            // would not.
            return viewer->frames.load() >= 5;
        },
        20s));
    EXPECT_EQ(h.host->hostState().status, HostStatus::Connected);
    EXPECT_EQ(h.capturer->requests, 1);
    ASSERT_TRUE(h.capturer->lastConstraints.has_value());
    EXPECT_EQ(h.capturer->lastConstraints->deviceId, "0");
    // The third label is "input-realtime", next to the two checked by name below.
    EXPECT_EQ(viewer->channelLabels.size(), 3);
    EXPECT_TRUE(viewer->channelLabels.contains("input-reliable") && viewer->channelLabels.contains("file"));
    const QString policy = QStringLiteral(R"({"type":"cursor_policy","cursorInVideo":true})");
    ASSERT_TRUE(waitUntil([&] { return !viewer->reliableMessages.isEmpty(); }));
    // Delivers what is already posted before the whole list is compared, so that a second policy
    // message would show up as a difference.
    h.drainPostedEvents();
    EXPECT_EQ(viewer->reliableMessages, QStringList{policy});
    // A WebRTC viewer owns both companion roles through its main connection, without having asked
    // for a companion.
    EXPECT_EQ(h.transport->companionOwner(HostCompanionTransport::Data), kWebRtcViewer);
    EXPECT_EQ(h.transport->companionOwner(HostCompanionTransport::File), kWebRtcViewer);

    // The viewer leaves: everything of its session goes, and the host waits for the next one.
    h.sendFromViewer(QStringLiteral("PeerDisconnected"),
                     {{"peer_id", kWebRtcViewer}, {"session_id", kWebRtcSession}, {"final_disconnect", true}});
    ASSERT_TRUE(waitUntil([&] { return !h.transport->hasMainPeerConnection(); }));
    ASSERT_TRUE(waitUntil([&] { return h.host->hostState().status == HostStatus::Waiting; }));
    EXPECT_FALSE(h.transport->companionOwner(HostCompanionTransport::File).has_value());
    // The capture ends with the session; the host keeps no stream while it waits for the next
    // viewer.
    EXPECT_EQ(h.transport->capturedStream(), nullptr);
    EXPECT_TRUE(logged(QStringLiteral("Cleaning up WebRTC viewer viewer-1...")));
}

// The number goes into the candidate text and into the port (n = 5 gives port 9005), so each
// payload is distinct and a comparison tells which ones were kept. Without a connection id the
// candidate belongs to the main connection; "data" addresses the clipboard companion.
QJsonObject candidatePayload(int n, std::optional<QString> connectionId = std::nullopt) {
    QJsonObject payload{
        {"from_id", kWebRtcViewer},
        {"session_id", kWebRtcSession},
        {"candidate", QStringLiteral("candidate:%1 1 udp 1 127.0.0.1 %2 typ host").arg(n).arg(9000 + n)},
        {"sdp_mid", "0"}};
    if (connectionId) payload.insert("connection_id", *connectionId);
    return payload;
}

TEST_F(HostWebRtcTransportTest, EarlyCandidatesAreBoundedAndTheOldestGivesWay) {
    admit();
    // Numbers 0 to 256 are one more than the 256 places, so candidate 0 has to give way and
    // candidate 1 becomes the first.
    for (int n = 0; n < 257; ++n) h.sendFromViewer(QStringLiteral("IceCandidate"), candidatePayload(n));
    // Waits for the last candidate and not for the size, because 256 entries are already there
    // when candidate 255 arrives, before anything was displaced.
    ASSERT_TRUE(waitUntil([&] {
        const auto& pending = h.transport->pendingCandidates();
        return !pending.isEmpty() && pending.last() == candidatePayload(256);
    }));
    EXPECT_EQ(h.transport->pendingCandidates().size(), 256);
    EXPECT_EQ(h.transport->pendingCandidates().first(), candidatePayload(1));
}

// The clipboard companion of a GameStream viewer takes candidates only as the main connection
// does: bounded before its answer, and checked against the answer's media ids after it.
TEST_F(HostWebRtcTransportTest, CompanionCandidatesAreBoundedAndCheckedLikeTheMainConnections) {
    ASSERT_TRUE(h.startHosting());
    // The third argument makes this a GameStream viewer: it is admitted with a ConnectionResponse,
    // and an offer follows only when it asks for a companion.
    h.sendFromViewer(QStringLiteral("ConnectionRequest"), h.connectionRequest(kWebRtcViewer, kWebRtcSession, true));
    ASSERT_TRUE(h.awaitSentByHost(QStringLiteral("ConnectionResponse"), 1));
    h.sendFromViewer(QStringLiteral("StartDataTransport"),
                     {{"viewer_id", kWebRtcViewer}, {"session_id", kWebRtcSession}});
    ASSERT_TRUE(h.awaitSentByHost(QStringLiteral("SdpOffer"), 1));
    const QJsonObject offer = h.sentByHost(QStringLiteral("SdpOffer")).first();
    EXPECT_EQ(offer.value(u"connection_id").toString(), "data");
    EXPECT_EQ(h.transport->companionOwner(HostCompanionTransport::Data), kWebRtcViewer);

    // Nobody has answered the companion's offer yet, so these candidates are held in a list of
    // their own, apart from the main connection's.
    for (int n = 0; n < 257; ++n) h.sendFromViewer(QStringLiteral("IceCandidate"), candidatePayload(n, "data"));
    ASSERT_TRUE(waitUntil([&] {
        const auto& pending = h.transport->pendingCandidates(HostCompanionTransport::Data);
        return !pending.isEmpty() && pending.last() == candidatePayload(256, "data");
    }));
    EXPECT_EQ(h.transport->pendingCandidates(HostCompanionTransport::Data).size(), 256);
    EXPECT_EQ(h.transport->pendingCandidates(HostCompanionTransport::Data).first(), candidatePayload(1, "data"));

    // A second request of the owner changes nothing.
    h.sendFromViewer(QStringLiteral("StartDataTransport"),
                     {{"viewer_id", kWebRtcViewer}, {"session_id", kWebRtcSession}});
    EXPECT_TRUE(logged(QStringLiteral("Data-only transport already exists; ignoring re-request")));

    // The connection id makes this peer answer the companion's offer. It is created only now,
    // because the answer is what releases the held candidates.
    testing::TestHostViewer companion(h, *h.factory, kWebRtcViewer, kWebRtcSession, QStringLiteral("data"));
    companion.pump();
    // The list empties once the host has the answer and has tried each candidate in turn.
    ASSERT_TRUE(waitUntil([&] { return h.transport->pendingCandidates(HostCompanionTransport::Data).isEmpty(); }))
        << h.hostLog().join(u'\n').toStdString();
    // The held candidates name no media section of the answer: a few lines, then a count.
    const QString failed = QStringLiteral("Failed to add a clipboard companion ICE candidate");
    // Counted before the clock moves on: the later summary line also starts with this text and a
    // colon and would be counted too.
    EXPECT_EQ(h.hostLog().filter(failed + QStringLiteral(": ")).size(), PeerRefusalLog::kLinesPerWindow);
    // The end of the window brings out the line with the number of suppressed refusals, and the
    // next refusal can be logged in full again.
    h.clock.advance(PeerRefusalLog::kWindow);
    EXPECT_TRUE(logged(failed + QStringLiteral(": suppressed ")));
    QJsonObject oversized = candidatePayload(300, "data");
    // Replaces the candidate text with 4097 characters. This one is refused for its metadata,
    // before the media ids matter.
    oversized.insert("candidate", QString(4097, u'a'));
    h.sendFromViewer(QStringLiteral("IceCandidate"), oversized);
    EXPECT_TRUE(
        logged(QStringLiteral("Failed to add a clipboard companion ICE candidate: Unsafe ICE candidate metadata")));
}

// The file service works on the file companion's channel while its GameStream viewer owns it.
TEST_F(HostWebRtcTransportTest, TheFileServiceIsGivenTheFileCompanionsChannelAndLetGoAtTheDeparture) {
    ASSERT_TRUE(h.startHosting());
    h.sendFromViewer(QStringLiteral("ConnectionRequest"), h.connectionRequest(kWebRtcViewer, kWebRtcSession, true));
    ASSERT_TRUE(h.awaitSentByHost(QStringLiteral("ConnectionResponse"), 1));
    h.sendFromViewer(QStringLiteral("StartFileTransport"),
                     {{"viewer_id", kWebRtcViewer}, {"session_id", kWebRtcSession}});
    ASSERT_TRUE(h.awaitSentByHost(QStringLiteral("SdpOffer"), 1));
    EXPECT_EQ(h.sentByHost(QStringLiteral("SdpOffer")).first().value(u"connection_id").toString(), "file");
    // The harness records each channel handed to the file service. By the time the offer is out,
    // there has been exactly one.
    ASSERT_EQ(h.fileChannels.size(), 1u);
    ASSERT_NE(h.fileChannels.front(), nullptr);
    EXPECT_EQ(h.fileChannels.front()->label(), "file-bulk");

    h.sendFromViewer(QStringLiteral("PeerDisconnected"),
                     {{"peer_id", kWebRtcViewer}, {"session_id", kWebRtcSession}, {"final_disconnect", true}});
    ASSERT_TRUE(waitUntil([&] { return !h.transport->companionOwner(HostCompanionTransport::File).has_value(); }));
    ASSERT_EQ(h.fileChannels.size(), 2u);
    // Letting go is a second hand-over with a null channel, so the service is told and does not
    // keep a channel of a closed connection.
    EXPECT_EQ(h.fileChannels.back(), nullptr);
}

// A companion closed at its viewer's departure, even one whose offer was still being made, frees
// its engine peer.
TEST_F(HostWebRtcTransportTest, ACompanionWhoseViewerLeavesDuringItsOfferLeavesNoIceAgentBehind) {
    ASSERT_TRUE(h.startHosting());
    // Taken after hosting has started, so that agents belonging to the host itself are part of the
    // baseline.
    const int before = webrtc::testing::iceAgentThreads();
    h.sendFromViewer(QStringLiteral("ConnectionRequest"), h.connectionRequest(kWebRtcViewer, kWebRtcSession, true));
    ASSERT_TRUE(h.awaitSentByHost(QStringLiteral("ConnectionResponse"), 1));
    h.sendFromViewer(QStringLiteral("StartDataTransport"),
                     {{"viewer_id", kWebRtcViewer}, {"session_id", kWebRtcSession}});
    // One more agent means that the companion's engine peer exists. The test does not wait for the
    // offer to be sent, so that the departure can fall into its making.
    ASSERT_TRUE(waitUntil([&] { return webrtc::testing::iceAgentThreads() > before; }));
    h.sendFromViewer(QStringLiteral("PeerDisconnected"),
                     {{"peer_id", kWebRtcViewer}, {"session_id", kWebRtcSession}, {"final_disconnect", true}});
    ASSERT_TRUE(waitUntil([&] { return !h.transport->companionOwner(HostCompanionTransport::Data).has_value(); }));
    // The owner is cleared before the peer's threads have ended, so the count gets time to fall.
    // It may also end up below the baseline.
    EXPECT_TRUE(waitUntil([&] { return webrtc::testing::iceAgentThreads() <= before; }, 10s))
        << webrtc::testing::iceAgentThreads() << " ICE agents, " << before << " before\n"
        << h.hostLog().join(u'\n').toStdString();
}

// Opens `count` channels on the viewer's side of `peer` and sends a few messages on each as it
// opens. Few enough that each send goes whole into the association: this engine's sender wedges
// its association when the peer closes a channel partway through one of its messages.
std::vector<std::shared_ptr<webrtc::DataChannel>> openAndSendOn(webrtc::PeerConnection& peer, int count) {
    std::vector<std::shared_ptr<webrtc::DataChannel>> extra;
    // Four messages of 1000 bytes make at most 4000 bytes on a channel.
    const std::string piece(1000, 'x');
    for (int index = 0; index < count; ++index) {
        auto channel = peer.createDataChannel("extra-" + std::to_string(index));
        if (!channel) {
            ADD_FAILURE() << channel.error().message();
            // Returns the channels created so far; the recorded failure already fails the test.
            return extra;
        }
        // The handler captures a plain pointer: a shared one, stored in the channel's own
        // connection, would keep the channel alive for ever. The channel is also the context
        // object, so the connection ends with it.
        webrtc::DataChannel* const raw = channel->get();
        QObject::connect(raw, &webrtc::DataChannel::stateChanged, raw, [raw, piece](webrtc::DataChannelState state) {
            if (state != webrtc::DataChannelState::Open) return;
            // The host closes these channels at once, so the state is checked again before each
            // message and not only when the channel opens.
            for (int message = 0; message < 4 && raw->state() == webrtc::DataChannelState::Open; ++message) {
                (void)raw->send(std::string_view(piece));
            }
        });
        // The caller has to hold on to the returned list, which owns the channels whose closing it
        // waits for.
        extra.push_back(std::move(*channel));
    }
    return extra;
}

// Looks at the viewer's side of the channels. An empty list counts as closed.
bool allClosed(const std::vector<std::shared_ptr<webrtc::DataChannel>>& channels) {
    return std::ranges::all_of(
        channels, [](const auto& channel) { return channel->state() == webrtc::DataChannelState::Closed; });
}

// Counts the lines logged so far without waiting, so callers first wait for the outcome and drain
// posted events.
int loggedCount(testing::HostWebRtcHarness& h, const QString& text) {
    return static_cast<int>(h.hostLog().filter(text).size());
}

// Fragments of the two log lines the tests count: the first is written for the first channel a
// viewer opens, the second when a connection is ended because of such channels.
const QString kFirstOpenedChannelLine = QStringLiteral("that the viewer opened");
const QString kEndedForOpenedChannelsLine = QStringLiteral("data channels of its own");

// The host opens every channel itself: one the viewer opens is closed at once with one line in the
// log, and below the limit the session on the host's own channels goes on.
TEST_F(HostWebRtcTransportTest, AFewChannelsTheViewerOpensAreClosedWithOneLogLineAndTheSessionGoesOn) {
    connect();
    // An accepted ping shows that the host's own channel works before the extra channels are
    // opened.
    ASSERT_TRUE(waitUntil([&] { return viewer->send("input-reliable", QStringLiteral(R"({"type":"ping"})")); }));
    // One below the limit is the largest number the session has to survive.
    const auto extra = openAndSendOn(*viewer->peer, kViewerOpenedChannelLimit - 1);
    EXPECT_TRUE(waitUntil([&] { return allClosed(extra); }, 20s))
        << std::ranges::count_if(extra, [](const auto& c) { return c->state() != webrtc::DataChannelState::Closed; })
        << " of the viewer's channels are still open";
    h.drainPostedEvents();
    // One line for all the channels together, not one for each.
    EXPECT_EQ(loggedCount(h, kFirstOpenedChannelLine), 1) << h.hostLog().join(u'\n').toStdString();
    EXPECT_EQ(loggedCount(h, kEndedForOpenedChannelsLine), 0);

    EXPECT_TRUE(h.transport->isPeerConnected());
    // The answer to this listing shows that the host still reads the channel and replies on it,
    // which the open state alone would not prove.
    ASSERT_TRUE(viewer->send("input-reliable", QStringLiteral(R"({"type":"get_monitors"})")));
    EXPECT_TRUE(waitUntil([&] { return !viewer->reliableMessages.filter(QStringLiteral("monitor_info")).isEmpty(); }));
    for (const char* label : {"input-reliable", "input-realtime", "file"}) {
        EXPECT_EQ(viewer->channel(label)->state(), webrtc::DataChannelState::Open) << label;
    }
    EXPECT_TRUE(h.sentByHost(QStringLiteral("EndSession")).isEmpty());
}

// Each channel the viewer opens costs the host until the connection ends, so a viewer that goes on
// opening them loses its session once, however many it opens.
TEST_F(HostWebRtcTransportTest, AViewerThatKeepsOpeningChannelsLosesItsSessionWithOneLogLine) {
    connect();
    ASSERT_TRUE(waitUntil([&] { return viewer->send("input-reliable", QStringLiteral(R"({"type":"ping"})")); }));
    // Three times the limit leaves many channels over after the session has been ended; they must
    // not end it or log it again.
    const auto extra = openAndSendOn(*viewer->peer, 3 * kViewerOpenedChannelLimit);
    ASSERT_TRUE(waitUntil([&] { return !h.transport->hasMainPeerConnection(); }, 20s))
        << h.hostLog().join(u'\n').toStdString();
    ASSERT_TRUE(h.awaitSentByHost(QStringLiteral("EndSession"), 1));
    // The complete payload is compared, so an additional or missing field fails as well.
    EXPECT_EQ(h.sentByHost(QStringLiteral("EndSession"))[0],
              (QJsonObject{{"target_id", kWebRtcViewer}, {"session_id", kWebRtcSession}}));
    EXPECT_TRUE(logged(QStringLiteral(
        "Retiring terminal WebRTC session (viewer=viewer-1 session=session-1 reason=viewer_opened_data_channels)")));
    EXPECT_TRUE(waitUntil([&] { return !h.registry->isKnownViewer(kWebRtcViewer); }));
    EXPECT_TRUE(waitUntil([&] { return h.host->hostState().status == HostStatus::Waiting; }));

    // Events of the surplus channels may still be queued. They are delivered first, so that a
    // repeated log line or a second EndSession would be counted.
    h.drainPostedEvents();
    EXPECT_EQ(loggedCount(h, kEndedForOpenedChannelsLine), 1) << h.hostLog().join(u'\n').toStdString();
    EXPECT_TRUE(
        logged(QStringLiteral("Ending the WebRTC peer connection: its viewer opened %1 data channels of its own")
                   .arg(kViewerOpenedChannelLimit)));
    EXPECT_EQ(h.sentByHost(QStringLiteral("EndSession")).size(), 1);
}

// What differs between the two companions: the service message that asks for one, the connection
// id in its signaling, the label of the channel the host opens, and the name the log uses when the
// connection is ended. `name` becomes part of the test's name.
struct CompanionCase {
    const char* name;
    HostCompanionTransport transport;
    QString request;
    QString connectionId;
    QString label;
    QString closeLabel;
};

// Found by GoogleTest through the parameter's namespace; without it a failure would print the
// bytes of the struct.
void PrintTo(const CompanionCase& c, std::ostream* out) {
    *out << c.name;
}

// Adds the parameter to the existing fixture, so the harness, logged() and the ids are shared. The
// inherited `viewer` stays null here; the peer under test is `companion`.
class HostCompanionTest : public HostWebRtcTransportTest, public ::testing::WithParamInterface<CompanionCase> {
protected:
    // A GameStream viewer with the companion of the case connected.
    void connectCompanion() {
        ASSERT_TRUE(h.startHosting());
        h.sendFromViewer(QStringLiteral("ConnectionRequest"), h.connectionRequest(kWebRtcViewer, kWebRtcSession, true));
        ASSERT_TRUE(h.awaitSentByHost(QStringLiteral("ConnectionResponse"), 1));
        h.sendFromViewer(GetParam().request, {{"viewer_id", kWebRtcViewer}, {"session_id", kWebRtcSession}});
        ASSERT_TRUE(h.awaitSentByHost(QStringLiteral("SdpOffer"), 1));
        companion = std::make_unique<testing::TestHostViewer>(h, *h.factory, kWebRtcViewer, kWebRtcSession,
                                                              GetParam().connectionId);
        // Pumping goes on until the companion's own channel takes a ping, so both the connection
        // and the channel are ready when a test opens more channels.
        ASSERT_TRUE(waitUntil(
            [&] {
                companion->pump();
                return companion->send(GetParam().label, QStringLiteral(R"({"type":"ping"})"));
            },
            20s))
            << h.hostLog().join(u'\n').toStdString();
    }
    // The companion's peer goes first; the base class then stops hosting.
    void TearDown() override {
        companion.reset();
        HostWebRtcTransportTest::TearDown();
    }
    // The state as the viewer's end sees it. The channel must have been announced already, which
    // holds after connectCompanion().
    webrtc::DataChannelState companionChannelState() const {
        return companion->channel(GetParam().label.toStdString())->state();
    }
    std::unique_ptr<testing::TestHostViewer> companion;
};

TEST_P(HostCompanionTest, AFewChannelsTheViewerOpensAreClosedAndTheCompanionGoesOn) {
    connectCompanion();
    const auto extra = openAndSendOn(*companion->peer, kViewerOpenedChannelLimit - 1);
    EXPECT_TRUE(waitUntil([&] { return allClosed(extra); }, 20s));
    h.drainPostedEvents();
    EXPECT_EQ(loggedCount(h, kFirstOpenedChannelLine), 1) << h.hostLog().join(u'\n').toStdString();
    EXPECT_EQ(loggedCount(h, kEndedForOpenedChannelsLine), 0);
    EXPECT_EQ(h.transport->companionOwner(GetParam().transport), kWebRtcViewer);
    // Ownership on the host and an open channel on the viewer's side together show that the
    // companion was left alone.
    EXPECT_EQ(companionChannelState(), webrtc::DataChannelState::Open);
}

// The companion is closed as a failed one is; the viewer's GameStream session goes on.
TEST_P(HostCompanionTest, AViewerThatKeepsOpeningChannelsLosesTheCompanionOnlyWithOneLogLine) {
    connectCompanion();
    const auto extra = openAndSendOn(*companion->peer, 3 * kViewerOpenedChannelLimit);
    ASSERT_TRUE(waitUntil([&] { return !h.transport->companionOwner(GetParam().transport).has_value(); }, 20s))
        << h.hostLog().join(u'\n').toStdString();
    // The host's side is gone as soon as the owner is cleared, while the viewer's end learns of it
    // over the network and is polled for.
    EXPECT_EQ(h.transport->companionPeerConnection(GetParam().transport), nullptr);
    EXPECT_TRUE(waitUntil([&] { return companionChannelState() == webrtc::DataChannelState::Closed; }));
    h.drainPostedEvents();
    EXPECT_EQ(loggedCount(h, kEndedForOpenedChannelsLine), 1) << h.hostLog().join(u'\n').toStdString();
    EXPECT_TRUE(logged(QStringLiteral("Ending the %1 peer connection").arg(GetParam().closeLabel)));
    // Here the limit costs only the companion: the viewer stays established and no EndSession is
    // sent, unlike with a main connection.
    EXPECT_TRUE(h.registry->isEstablishedViewer(kWebRtcViewer));
    EXPECT_TRUE(h.sentByHost(QStringLiteral("EndSession")).isEmpty());
}

// The last argument names each case after its `name`, as in ".../Clipboard". GoogleTest accepts
// only letters, digits and underscores there, and the names must be unique.
INSTANTIATE_TEST_SUITE_P(
    Companions, HostCompanionTest,
    ::testing::Values(CompanionCase{"Clipboard", HostCompanionTransport::Data, QStringLiteral("StartDataTransport"),
                                    QStringLiteral("data"), QStringLiteral("clipboard"),
                                    QStringLiteral("data transport")},
                      CompanionCase{"File", HostCompanionTransport::File, QStringLiteral("StartFileTransport"),
                                    QStringLiteral("file"), QStringLiteral("file-bulk"),
                                    QStringLiteral("file transport")}),
    [](const ::testing::TestParamInfo<CompanionCase>& info) { return std::string(info.param.name); });

TEST_F(HostWebRtcTransportTest, AnAnswerThatNeverComesEndsTheSessionAfterThirtySeconds) {
    admit();
    // At 29 s the session must still be there; one more second completes the thirty and ends it.
    // Checking both sides pins the deadline down.
    h.advance(29s);
    EXPECT_TRUE(h.transport->hasMainPeerConnection());
    h.advance(1s);
    // The reason names the stage at which the session was stuck: the offer was sent, but no answer
    // had come.
    EXPECT_TRUE(logged(
        QStringLiteral("Retiring terminal WebRTC session (viewer=viewer-1 session=session-1 reason=awaitingAnswer)")));
    ASSERT_TRUE(waitUntil([&] { return !h.transport->hasMainPeerConnection(); }));
    EXPECT_TRUE(h.awaitSentByHost(QStringLiteral("EndSession"), 1));
    EXPECT_EQ(h.sentByHost(QStringLiteral("EndSession")).first().value(u"session_id").toString(), kWebRtcSession);
}

TEST_F(HostWebRtcTransportTest, AHangingCloseIsGivenUpAfterTwoSeconds) {
    connect();
    // Set only after connecting, so that it affects just the close that follows the departure.
    h.hangClose = true;
    h.sendFromViewer(QStringLiteral("PeerDisconnected"),
                     {{"peer_id", kWebRtcViewer}, {"session_id", kWebRtcSession}, {"final_disconnect", true}});
    // The clean-up must have begun before the clock moves, or the advanced time would not count
    // against its limit.
    ASSERT_TRUE(logged(QStringLiteral("Cleaning up WebRTC viewer viewer-1...")));
    // 1900 ms stay below the limit of 2000 ms; the next step brings the total to 2100 ms and past
    // it.
    h.advance(1900ms);
    EXPECT_TRUE(h.hostLog().filter(QStringLiteral("peer connection close exceeded")).isEmpty());
    h.advance(200ms);
    EXPECT_TRUE(logged(QStringLiteral("WebRTC peer connection close exceeded 2000ms; forcing dispose")));
    // A close that is given up counts as finished, so new captures are not held back. A stalled
    // transfer abort, in the next test, does hold them back.
    EXPECT_FALSE(h.transport->cleanupBlocksCapture());
}

TEST_F(HostWebRtcTransportTest, ACleanupStalledAtTenSecondsRefusesAdmissionsWithTheStatusText) {
    connect();
    // Stalls a different step of the clean-up than the close, one that the two-second limit does
    // not get past.
    h.hangTransferAbort = true;
    h.sendFromViewer(QStringLiteral("PeerDisconnected"),
                     {{"peer_id", kWebRtcViewer}, {"session_id", kWebRtcSession}, {"final_disconnect", true}});
    ASSERT_TRUE(logged(QStringLiteral("Cleaning up WebRTC viewer viewer-1...")));
    h.advance(10s);
    EXPECT_TRUE(
        logged(QStringLiteral("WebRTC native cleanup exceeded 10000ms; blocking new capture until the "
                              "detached cleanup actually completes")));
    // Time alone does not clear this state; it lasts until the detached clean-up completes further
    // below.
    EXPECT_TRUE(h.transport->cleanupStalled());
    EXPECT_EQ(h.host->hostState().status, HostStatus::Error);
    EXPECT_EQ(h.host->hostState().errorMessage,
              QStringLiteral("The previous screen capture is still stopping. New connections are paused until cleanup "
                             "completes."));

    // Responses sent earlier stay in the list, so the refusal is awaited as the next one after
    // those already there.
    const int refusalsBefore = h.sentByHost(QStringLiteral("ConnectionResponse")).size();
    h.sendFromViewer(QStringLiteral("ConnectionRequest"), h.connectionRequest("viewer-2", "session-2"));
    ASSERT_TRUE(h.awaitSentByHost(QStringLiteral("ConnectionResponse"), refusalsBefore + 1));
    // The default of true makes a missing or non-boolean field count as an acceptance, so only an
    // explicit false passes.
    EXPECT_FALSE(h.sentByHost(QStringLiteral("ConnectionResponse")).last().value(u"accepted").toBool(true));
    // The refused viewer caused no second capture; the one request is the first viewer's.
    EXPECT_EQ(h.capturer->requests, 1);

    // The detached clean-up ends after all: captures may start again and the status recovers.
    h.releaseHangs();
    EXPECT_TRUE(logged(QStringLiteral("Previously stalled WebRTC cleanup finally completed")));
    EXPECT_FALSE(h.transport->cleanupBlocksCapture());
    EXPECT_TRUE(waitUntil([&] { return h.host->hostState().status == HostStatus::Waiting; }));
}

// A signaling blip on the viewer's side does not end a healthy session: a recoverable notice
// leaves the peer connection and a running download to their own watchdogs, a final one ends both.
TEST_F(HostWebRtcTransportTest, ARecoverableDisconnectKeepsTheSessionAndItsTransferAFinalOneEndsThem) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const std::string file = home.path().toStdString() + "/big.bin";
    // The temporary stream is closed at the end of the statement, so all 8 MiB are on disk before
    // the host reads them. The size leaves much of the transfer to do when the notice arrives.
    std::ofstream(file, std::ios::binary) << std::string(8 * 1024 * 1024, 'x');
    // The file service runs on the real clock, so its own timing does not depend on the harness
    // clock, which stands still in this test.
    SystemClock fileClock;
    HostFileService files(fileClock, HostFileLocations{home.path().toStdString(), home.path().toStdString()});
    // Attached before connect() brings up the session's file channel.
    h.files = &files;
    // The service is a local object and ends before TearDown stops hosting, so the harness must
    // drop its pointer first, also when an assertion leaves the test early.
    const auto detach = qScopeGuard([&] { h.files = nullptr; });
    connect();
    ASSERT_TRUE(waitUntil([&] {
        // The channel is missing until the host's channel has been announced, so its existence is
        // checked before its state.
        const auto channel = viewer->channel("file");
        return channel && channel->state() == webrtc::DataChannelState::Open;
    }));
    QStringList fileTexts;
    QObject::connect(viewer->channel("file").get(), &webrtc::DataChannel::messageReceived, &files,
                     [&](const webrtc::DataChannelMessage& message) {
                         // File content arrives as binary messages and is passed over; only the
                         // JSON texts about the transfer are kept.
                         if (!message.isBinary()) fileTexts << QString::fromStdString(std::string(message.text()));
                     });
    const auto received = [&](const QString& type) {
        return !fileTexts.filter(QStringLiteral(R"("type":"%1")").arg(type)).isEmpty();
    };
    const QString transfer = QStringLiteral("6f1c2a4e-0b7d-4c1e-9a35-2d8f0e6b7c11");
    ASSERT_TRUE(viewer->send(QStringLiteral("file"),
                             QStringLiteral(R"({"type":"download_request","transfer_id":"%1","remote_path":"%2"})")
                                 .arg(transfer, QString::fromStdString(file))));
    // The transfer must have started before the notice is sent, otherwise the test would not show
    // that a running one survives.
    ASSERT_TRUE(waitUntil([&] { return received(QStringLiteral("transfer_start")); }));

    h.sendFromViewer(QStringLiteral("PeerDisconnected"), {{"peer_id", kWebRtcViewer},
                                                          {"session_id", kWebRtcSession},
                                                          {"final_disconnect", false},
                                                          {"recoverable", true},
                                                          {"reason", "peer_connection_lost"}});
    EXPECT_TRUE(logged(QStringLiteral("Viewer viewer-1 lost its signaling; its WebRTC session stays")));
    // Completion after the notice is the proof that the channel kept working; the check for
    // transfer_error rules out a failure along the way.
    EXPECT_TRUE(waitUntil([&] { return received(QStringLiteral("transfer_complete")); }, 60s))
        << fileTexts.join(u'\n').toStdString();
    EXPECT_FALSE(received(QStringLiteral("transfer_error")));
    EXPECT_TRUE(h.transport->hasMainPeerConnection());
    EXPECT_TRUE(h.transport->isPeerConnected());
    EXPECT_EQ(h.host->hostState().status, HostStatus::Connected);

    // The same message type with the flags reversed: now the session is taken down and the host
    // returns to waiting.
    h.sendFromViewer(QStringLiteral("PeerDisconnected"), {{"peer_id", kWebRtcViewer},
                                                          {"session_id", kWebRtcSession},
                                                          {"final_disconnect", true},
                                                          {"recoverable", false}});
    EXPECT_TRUE(waitUntil([&] { return !h.transport->hasMainPeerConnection(); }));
    EXPECT_TRUE(waitUntil([&] { return h.host->hostState().status == HostStatus::Waiting; }));
}

}  // namespace
}  // namespace lumaris::app
