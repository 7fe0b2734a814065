/*
 * Signaling frames go through the service double into a viewer session, and the outcome is read
 * from published states, log lines, and counters of the host and of main peer connections. The
 * table-driven cases open a session, inject one message built from the live host and session ids,
 * wait for the log line that shows it was handled, and then judge the error. The other tests call
 * connect, disconnect, dispose and the fresh-authorization steps themselves. Much of this finishes
 * asynchronously, so counts and ids are noted before an action and compared after a wait on
 * something observable.
 */
#include <QJsonDocument>

#include <gtest/gtest.h>

#include "await_task.hpp"
#include "session/main_peer_connection_count.hpp"
#include "session_peers_fixture.hpp"
#include "task_probe.hpp"

// What a viewer session does with the signaling messages addressed to it, and its own start,
// disconnect and disposal, against the service double and a test host.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;
using testing::waitWithin;

// Each test gets its own fixture object, so host, viewer and session ids are never shared between
// cases.
class RemoteSessionSignaling : public testing::SessionPeersFixture {
protected:
    void SetUp() override {
        SessionPeersFixture::SetUp();
        // A fatal assertion in the base set-up only returns from that function, so without this
        // check the host would be started on a half-built fixture.
        if (HasFatalFailure()) return;
        startHost();
    }

    // A message from the service to the viewer, as if relayed from `host` unless the payload says.
    bool inject(const QString& type, const QJsonObject& payload) {
        // The result covers only the sending; how the viewer reacts has to be awaited separately.
        // The client id is dereferenced unchecked, so the viewer must already have one.
        return harness.service->sendSignaling(
            *viewer->clientId(), QJsonObject{{QStringLiteral("type"), type}, {QStringLiteral("payload"), payload}});
    }

    // Looked up afresh on every call and empty when no session is accepted for the host. A test
    // that needs the id of a session it is about to end must copy it first.
    QString boundSession() const { return viewer->acceptedSessionIdFor(host->clientId()).value_or(QString()); }
};

// One row of the table. The payload is a function because the ids it needs exist only once the
// fixture runs, long after the table is built.
struct MessageCase {
    const char* name;
    QString type;
    // Made from the host's client id and the bound session id.
    std::function<QJsonObject(const QString& host, const QString& session)> payload;
    // The state's error afterwards, or none when the message is ignored.
    std::optional<QString> error;
    // A line logged once the message was handled; none when the session only logs it finely, then
    // a stale notice queued behind it marks when it was handled.
    QString logged;
};

// Adds the table row as a parameter while keeping the set-up and helpers above.
class RemoteSessionMessages : public RemoteSessionSignaling, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(RemoteSessionMessages, AreHandledOrIgnored) {
    const MessageCase& message = GetParam();
    RemoteSessionNotifier* opened = openSession();
    ASSERT_NE(opened, nullptr);
    ASSERT_TRUE(inject(message.type, message.payload(host->clientId(), boundSession())));
    QString handled = message.logged;
    // The marker notice names the right host but a foreign session, so it is ignored and cannot
    // publish an error that would blur the result. Only the row with an empty log line,
    // ErrorOfAnotherSession, takes this path; it relies on messages being handled in the order
    // they were sent.
    if (handled.isEmpty()) {
        handled = QStringLiteral("Ignoring malformed or stale SessionUnavailable notice");
        ASSERT_TRUE(inject(QStringLiteral("SessionUnavailable"),
                           QJsonObject{{QStringLiteral("peer_id"), host->clientId()},
                                       {QStringLiteral("session_id"), QStringLiteral("another-session")},
                                       {QStringLiteral("reason"), QStringLiteral("capture_subsystem_unhealthy")}}));
    }
    ASSERT_TRUE(waitUntil([&] { return logged(handled) > 0; })) << handled.toStdString();
    // The host's picture may still arrive afterwards and show the session as connected, so what
    // counts is the error the message published.
    if (message.error) {
        // The log line and the published state are separate effects, so the error gets its own
        // wait before its text is compared.
        ASSERT_TRUE(waitUntil([&] { return firstPublished(SessionStatus::Error).has_value(); }));
        EXPECT_EQ(firstPublished(SessionStatus::Error)->errorMessage, message.error);
    } else {
        // A condition that is never true turns the wait into a fixed 100 ms window in which a late
        // error could still appear; its result is of no interest.
        waitUntil([] { return false; }, 100ms);
        EXPECT_FALSE(firstPublished(SessionStatus::Error).has_value());
    }
}

// A key given twice keeps its last value, because insert replaces an existing entry.
QJsonObject object(std::initializer_list<std::pair<QString, QJsonValue>> entries) {
    QJsonObject result;
    for (const auto& [key, value] : entries) result.insert(key, value);
    return result;
}

// The row name becomes the end of the test name, so it must be unique and hold only letters,
// digits and underscores. Several rows differ from a neighbour in a single id or text, which shows
// that this one value decides the outcome.
INSTANTIATE_TEST_SUITE_P(
    Table, RemoteSessionMessages,
    ::testing::Values(
        MessageCase{"SessionUnavailableForThisSession", "SessionUnavailable",
                    [](const QString& host, const QString& session) {
                        // The 1500 ms appear unchanged in the log but as 2 seconds in the error
                        // text, so the half second is not cut off.
                        return object({{"peer_id", host},
                                       {"session_id", session},
                                       {"reason", "capture_subsystem_unhealthy"},
                                       {"retry_after_ms", 1500}});
                    },
                    QStringLiteral("The host screen capture subsystem is temporarily unavailable. Retry in 2 seconds."),
                    "ended this session: capture_subsystem_unhealthy; retryAfter=1500ms"},
        MessageCase{"SessionUnavailableForAnotherSession", "SessionUnavailable",
                    [](const QString& host, const QString&) {
                        // Same notice as in the row above except for the session id; a matching
                        // host alone is not enough to end the session.
                        return object({{"peer_id", host},
                                       {"session_id", "another-session"},
                                       {"reason", "capture_subsystem_unhealthy"},
                                       {"retry_after_ms", 1500}});
                    },
                    std::nullopt, "Ignoring malformed or stale SessionUnavailable notice"},
        MessageCase{"ErrorOfTheFileTransportIsContained", "Error",
                    [](const QString& host, const QString& session) {
                        // Code and ids are those of the next row, which does fail the session.
                        // Only the message text differs, and it is what marks the error as
                        // belonging to the file transport.
                        return object({{"code", "service_unavailable"},
                                       {"message", "startFILEtransport refused"},
                                       {"session_id", session},
                                       {"peer_id", host}});
                    },
                    std::nullopt, "Side-transport signaling error (file), contained"},
        MessageCase{"ErrorOfThisSession", "Error",
                    [](const QString& host, const QString& session) {
                        // The published text stands for the code; the wording sent in the message
                        // does not appear in it.
                        return object({{"code", "service_unavailable"},
                                       {"message", "the host said something"},
                                       {"session_id", session},
                                       {"peer_id", host}});
                    },
                    QStringLiteral("The registration service is temporarily unavailable."),
                    "Server signaling error received"},
        MessageCase{"ErrorOfAnotherSession", "Error",
                    [](const QString& host, const QString&) {
                        // The peer matches and the session does not. With no log line to wait for,
                        // this row depends on the marker notice.
                        return object({{"code", "service_unavailable"}, {"session_id", "another"}, {"peer_id", host}});
                    },
                    std::nullopt, ""},
        MessageCase{"DisconnectOfAnotherSession", "PeerDisconnected",
                    [](const QString& host, const QString&) {
                        // Even a disconnect marked final is ignored when it belongs to another
                        // session.
                        return object({{"peer_id", host}, {"session_id", "another"}, {"final_disconnect", true}});
                    },
                    std::nullopt, "Ignoring stale host disconnect epoch another"},
        MessageCase{"DisconnectOfAStranger", "PeerDisconnected",
                    [](const QString&, const QString& session) {
                        // The reverse of the row above: the session is right and the peer is not.
                        // Both ids have to match.
                        return object({{"peer_id", "stranger"}, {"session_id", session}});
                    },
                    std::nullopt, "Ignoring disconnect from stale/non-session peer stranger"},
        MessageCase{"OversizedOffer", "SdpOffer",
                    [](const QString& host, const QString& session) {
                        // Padding brings the text to 262145 characters, one more than 256 x 1024,
                        // while its start still looks like an ordinary offer.
                        return object(
                            {{"from_id", host},
                             {"session_id", session},
                             {"sdp", QString("v=0\nm=video 9 UDP/TLS/RTP/SAVPF 96\n").leftJustified(262145, u'a')}});
                    },
                    QStringLiteral("Failed to establish connection: Remote SDP size is outside the safe limit"),
                    "Failed to handle offer"},
        MessageCase{"OfferWithTooManyMediaSections", "SdpOffer",
                    [](const QString& host, const QString& session) {
                        // 33 sections of 31 characters and the 4 of the version line make 1027
                        // characters, so the size check of the row above cannot be what refuses
                        // this offer.
                        return object({{"from_id", host},
                                       {"session_id", session},
                                       {"sdp", "v=0\n" + QString("m=video 9 UDP/TLS/RTP/SAVPF 96\n").repeated(33)}});
                    },
                    QStringLiteral("Failed to establish connection: Remote SDP has too many media sections"),
                    "Failed to handle offer"},
        MessageCase{"OfferOfVideoNothingHereDecodes", "SdpOffer",
                    [](const QString& host, const QString& session) {
                        // Payload 97 is only the retransmission format for 96 (apt=96), which
                        // leaves VP8 as the sole real codec. The error therefore names VP8 and not
                        // rtx.
                        return object({{"from_id", host},
                                       {"session_id", session},
                                       {"sdp",
                                        "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=rtpmap:96 VP8/90000\r\n"
                                        "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"}});
                    },
                    QStringLiteral("Failed to establish connection: This viewer cannot decode the host's video (VP8)"),
                    "Failed to handle offer"},
        MessageCase{"OfferOfAStranger", "SdpOffer",
                    [](const QString&, const QString& session) {
                        // With the right session but a foreign sender the offer is dropped,
                        // whereas the three offers above fail the session with an error.
                        return object({{"from_id", "stranger"}, {"session_id", session}, {"sdp", "v=0\nm=video\n"}});
                    },
                    std::nullopt, "Dropped main offer from stale/non-session peer stranger"}),
    [](const ::testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.name); });

// The notice is both final and not recoverable. The manager must receive exactly one recovery for
// this session, with the terminal and serverManagedGrace flags set, and the session must end in an
// error.
TEST_F(RemoteSessionSignaling, AHostDisconnectOfThisSessionGoesToTheConnectionManagerFirst) {
    RemoteSessionNotifier* opened = openSession(false);
    ASSERT_NE(opened, nullptr);
    // Read before the notice goes out, so the comparison below does not depend on the binding
    // outliving the session.
    const QString session = boundSession();
    ASSERT_TRUE(inject(QStringLiteral("PeerDisconnected"), object({{"peer_id", host->clientId()},
                                                                   {"session_id", session},
                                                                   {"final_disconnect", true},
                                                                   {"recoverable", false},
                                                                   {"reason", "session_ended"}})));
    ASSERT_TRUE(waitForStatus(SessionStatus::Error));
    EXPECT_EQ(opened->state().errorMessage, QStringLiteral("Connection lost"));
    ASSERT_EQ(manager.recoveries.size(), 1u);
    EXPECT_EQ(manager.recoveries.front().sessionId, session);
    EXPECT_TRUE(manager.recoveries.front().flags.terminal);
    EXPECT_TRUE(manager.recoveries.front().flags.serverManagedGrace);
}

TEST_F(RemoteSessionSignaling, DisconnectEndsTheSessionAtTheService) {
    RemoteSessionNotifier* opened = openConnectedSession();
    ASSERT_NE(opened, nullptr);
    // Both ids are copied while the session is still up, because they are compared after it has
    // ended.
    const QString hostClientId = host->clientId();
    const QString session = boundSession();

    ASSERT_TRUE(waitWithin(opened->disconnect()));
    ASSERT_TRUE(waitForStatus(SessionStatus::Disconnected));
    EXPECT_EQ(opened->remoteStream(), nullptr);
    EXPECT_EQ(opened->inputChannel(), nullptr);
    // Gives the payload of the first EndSession frame recorded for the viewer, or an empty object
    // while there is none, so the wait below can use emptiness as "not yet sent".
    const auto ended = [&] {
        for (const QJsonObject& frame : harness.framesOf(*viewer->clientId())) {
            if (frame.value(u"type") == QJsonValue(QStringLiteral("EndSession")))
                return frame.value(u"payload").toObject();
        }
        return QJsonObject();
    };
    ASSERT_TRUE(waitUntil([&] { return !ended().isEmpty(); }));
    EXPECT_EQ(ended().value(u"target_id"), QJsonValue(hostClientId));
    EXPECT_EQ(ended().value(u"session_id"), QJsonValue(session));
}

// A person who leaves, connects again and leaves again before the first leaving has closed its
// peer: the second leaving ends the second session, it does not wait for the first.
TEST_F(RemoteSessionSignaling, LeavingAgainWhileTheFirstLeavingStillClosesEndsTheLaterSession) {
    RemoteSessionNotifier* opened = openConnectedSession();
    ASSERT_NE(opened, nullptr);
    // Taken while the first session is up, so the difference later counts only what the reconnect
    // creates.
    const int created = createdMainPeerConnections();
    // The three calls follow each other without a wait, so that the reconnect and the second
    // disconnect begin while the first is still closing its peer. Waiting between them would
    // remove the overlap this case is about.
    testing::TaskProbe<> first(opened->disconnect());
    testing::TaskProbe<> again(opened->connect());
    testing::TaskProbe<> second(opened->disconnect());
    ASSERT_FALSE(first.settled()) << "the first leaving no longer runs: the case is not made";
    ASSERT_TRUE(waitUntil([&] { return first.settled() && again.settled() && second.settled(); }, 20s));
    // One new peer connection shows that the reconnect really made a second session. The two log
    // lines below show that the second disconnect did its own work and did not merely join the
    // first.
    EXPECT_EQ(createdMainPeerConnections(), created + 1);
    EXPECT_EQ(logged(QStringLiteral("Disconnecting from host: ")), 2);
    EXPECT_EQ(opened->state().status, SessionStatus::Disconnected);
}

// The session of a host lives on after its connection ends: each later connect answers the pair
// its own direct connect was accepted for, as the first did.
TEST_F(RemoteSessionSignaling, EveryLaterSessionOfTheHostIsAnsweredLikeTheFirst) {
    RemoteSessionNotifier* opened = openConnectedSession();
    ASSERT_NE(opened, nullptr);
    // Two rounds after the opening one make three sessions in all, hence the later + 1 in the
    // failure text.
    for (int later = 1; later <= 2; ++later) {
        const QString ended = boundSession();
        ASSERT_TRUE(waitWithin(opened->disconnect()));
        // The host's count runs over the whole test, so it equals the round number. Waiting here
        // keeps the next direct connect from overtaking the end of the old session.
        ASSERT_TRUE(waitUntil([&] { return host->peerDisconnects() == later; }));
        const int offers = host->offersSent();
        const auto connected =
            waitWithin(directConnect->directConnectToDevice(host->deviceId(), {}, QStringLiteral("auto"), {}));
        ASSERT_TRUE(connected && *connected);
        // The offer is already out when the direct connect returns, before connect() is called
        // below. The session therefore has to answer an offer that may arrive ahead of its own
        // start.
        ASSERT_EQ(host->offersSent(), offers + 1);
        ASSERT_NE(boundSession(), ended);

        // Pictures of earlier sessions are already in the count, so only growth beyond this value
        // proves that the new session shows something.
        const int shown = frames.count;
        ASSERT_TRUE(waitWithin(opened->connect()));
        ASSERT_TRUE(waitUntil([&] { return frames.count > shown; }, 20s))
            << "session " << later + 1 << ": the host's offer was not answered";
        ASSERT_TRUE(tickStatistics());
        ASSERT_TRUE(waitForStatus(SessionStatus::Connected));
    }
    EXPECT_EQ(logged(QStringLiteral("Dropped main offer from stale/non-session peer")), 0);
}

TEST_F(RemoteSessionSignaling, TwoConnectsShareOneSetUp) {
    const auto connected =
        waitWithin(directConnect->directConnectToDevice(host->deviceId(), {}, QStringLiteral("auto"), {}));
    // waitWithin yields nothing on a time-out, and the result inside it can be a failure of its
    // own. Both layers must be checked before the double dereference below.
    ASSERT_TRUE(connected && *connected);
    RemoteSessionNotifier& opened = makeSession(**connected);
    const int before = createdMainPeerConnections();
    // The second connect starts while the first may still be setting up. One new peer connection
    // and generation 1 show that it joined the running set-up and did not begin another.
    testing::TaskProbe<> first(opened.connect());
    testing::TaskProbe<> second(opened.connect());
    ASSERT_TRUE(waitUntil([&] { return first.settled() && second.settled(); }));
    EXPECT_EQ(createdMainPeerConnections(), before + 1);
    EXPECT_EQ(opened.generation(), 1);
}

// A disposed session still has to answer: connect completes without creating a peer connection,
// and preparing an authorization returns an error, each within a second instead of hanging. The
// repeated dispose shows that a second call is accepted.
TEST_F(RemoteSessionSignaling, NothingStartsOnceDisposed) {
    RemoteSessionNotifier& opened = makeSession(QStringLiteral("some-host"));
    opened.dispose();
    opened.dispose();
    const int before = createdMainPeerConnections();
    EXPECT_TRUE(waitWithin(opened.connect(), 1s));
    EXPECT_EQ(createdMainPeerConnections(), before);
    const auto prepared = waitWithin(opened.prepareFreshWebRtcAuthorization(), 1s);
    ASSERT_TRUE(prepared);
    ASSERT_FALSE(*prepared);
    EXPECT_EQ(prepared->error(), QStringLiteral("Remote session is closing"));
    opened.setRemoteAudioEnabled(false);
    EXPECT_EQ(logged("WebRTC remote audio"), 0) << "muting during teardown changes nothing";
}

// The connection manager's WebRTC fall-back: the session listens under a fresh generation before
// the host is asked, then binds the host and session the exchange authorised.
TEST_F(RemoteSessionSignaling, AFreshAuthorizationBindsTheHostThatTheExchangeNamed) {
    // The placeholder id is replaced once the exchange names the real host, which the hostId check
    // below confirms.
    RemoteSessionNotifier& opened = makeSession(QStringLiteral("not-yet-known"));
    const auto prepared = waitWithin(opened.prepareFreshWebRtcAuthorization());
    ASSERT_TRUE(prepared && *prepared) << (prepared ? prepared->error().toStdString() : "time-out");
    const auto authorization = (*prepared)->authorization;
    // The session owns the authorization from preparation until completion; the same question
    // after the exchange must be answered with no.
    ASSERT_TRUE(opened.ownsFreshPeerAuthorization(authorization));

    // Starts as false so that a callback that never ran fails the test just like a refused
    // completion.
    bool completed = false;
    // The exchange reports in two steps: the resolved host is bound to the authorization first,
    // then the accepted session completes it. The callbacks refer to locals of this test, so the
    // exchange is awaited here.
    const auto exchange = waitWithin(directConnect->directConnectToDevice(
        host->deviceId(), {}, QStringLiteral("auto"),
        {.reuseExistingWebRtcSession = true,
         .attemptInvalidated = authorization->retired(),
         .onHostResolved =
             [&](const QString& hostId) { opened.bindFreshWebRtcAuthorizationHost(authorization, hostId); },
         .onAuthorizationAccepted =
             [&](const QString& hostId, const QString& session) {
                 completed = opened.completeFreshWebRtcAuthorization(authorization, hostId, session);
             }}));
    ASSERT_TRUE(exchange && *exchange);
    EXPECT_TRUE(completed);
    EXPECT_FALSE(opened.ownsFreshPeerAuthorization(authorization));
    EXPECT_EQ(opened.hostId(), host->clientId());
    // connect() is not called in this test, so a picture can only come from the listening that the
    // preparation set up.
    ASSERT_TRUE(waitUntil([&] { return frames.count > 0; }, 20s)) << "the host's offer was not answered";
    ASSERT_TRUE(tickStatistics());
    EXPECT_TRUE(waitForStatus(SessionStatus::Connected));
}

}  // namespace
}  // namespace lumaris::app
