/*
 * Takes whole connections through negotiation, ICE, STUN, closing and destruction, mostly with two
 * peers on loopback. Operations return futures, which await() turns into two layers: whether an
 * answer came at all, and whether it was a result or an error. Signals are gathered by lambdas
 * connected before the step that sets them off, and waitUntil() polls what they gathered. The STUN
 * tests count the requests that reach scripted servers, and so show who asked and how often. What
 * servers the factory has probed outlives a single pair of peers, so tests that depend on it build
 * their own factory.
 */
#include "event_wait.hpp"
#include "ice_agent_threads.hpp"
#include "loopback_peers.hpp"
#include "peer_connection_factory.hpp"
#include "stun_test_servers.hpp"

#include <QThread>

#include <gtest/gtest.h>

namespace lumaris::webrtc {
namespace {

using testing::await;
using testing::iceAgentThreads;
using testing::LoopbackPeers;
using testing::waitUntil;

class PeerConnectionTest : public ::testing::Test {
protected:
    // googletest builds a new fixture for each test, so each of these tests starts with a factory
    // of its own.
    PeerConnectionFactory factory_{EngineOptions{.audioOutput = ""}};
};

TEST_F(PeerConnectionTest, OfferAnswerAndTrickledCandidatesReachConnected) {
    // The host's STUN server does not answer (nothing listens there); host candidates still connect.
    PeerConnectionConfiguration host = testing::loopbackConfiguration();
    host.iceServers = {{{"stun:127.0.0.1:9"}}, {{"stun:127.0.0.1:10"}}};
    // The two sides differ on purpose in bundling and candidate pool, and still have to agree on a
    // connection.
    PeerConnectionConfiguration viewer = testing::loopbackConfiguration();
    viewer.bundlePolicy = BundlePolicy::MaxBundle;
    viewer.iceCandidatePoolSize = 1;
    LoopbackPeers peers(factory_, host, viewer);

    std::vector<IceConnectionState> iceStates;
    std::vector<IceGatheringState> gatheringStates;
    std::vector<IceCandidate> offererCandidates;
    bool everyEventOnOwnerThread = true;
    QObject::connect(&peers.offerer(), &PeerConnection::iceConnectionStateChanged, [&](IceConnectionState state) {
        iceStates.push_back(state);
        // A lambda connected without a context object runs on the thread that emits, so this shows
        // where the signal came from. The &= keeps a single wrong thread on record.
        everyEventOnOwnerThread &= QThread::currentThread() == peers.offerer().thread();
    });
    QObject::connect(&peers.offerer(), &PeerConnection::iceGatheringStateChanged,
                     [&](IceGatheringState state) { gatheringStates.push_back(state); });
    QObject::connect(&peers.offerer(), &PeerConnection::iceCandidate, [&](const IceCandidate& candidate) {
        offererCandidates.push_back(candidate);
        everyEventOnOwnerThread &= QThread::currentThread() == peers.offerer().thread();
    });
    ASSERT_TRUE(peers.offerer().createDataChannel("input-reliable"));

    const auto error = peers.negotiate();
    ASSERT_FALSE(error) << error->message();
    ASSERT_TRUE(peers.waitConnected());

    EXPECT_EQ(peers.refusedCandidates(), 0);
    ASSERT_FALSE(offererCandidates.empty());
    for (const IceCandidate& candidate : offererCandidates) {
        EXPECT_TRUE(candidate.candidate.starts_with("candidate:")) << candidate.candidate;
        // Each candidate has to name its media section in both ways, by mid and by index, so the
        // receiving side can use either.
        EXPECT_TRUE(candidate.sdpMid && !candidate.sdpMid->empty());
        EXPECT_TRUE(candidate.sdpMLineIndex);
    }
    // Asks only whether a state was seen, not in what order or how often. ICE may report its
    // success as Connected or as Completed, so either will do below.
    EXPECT_NE(std::ranges::find(gatheringStates, IceGatheringState::Gathering), gatheringStates.end());
    EXPECT_NE(std::ranges::find(iceStates, IceConnectionState::Checking), iceStates.end());
    EXPECT_TRUE(std::ranges::find(iceStates, IceConnectionState::Connected) != iceStates.end() ||
                std::ranges::find(iceStates, IceConnectionState::Completed) != iceStates.end());
    EXPECT_TRUE(everyEventOnOwnerThread);
}

TEST_F(PeerConnectionTest, ReflexiveCandidatesComeFromTheFirstStunServerThatAnswers) {
    testing::ScriptedStunServer silent;
    // The address this server reports lies in a range reserved for documentation, so it is no
    // address of the machine itself. Finding it in a candidate proves that the candidate came from
    // this server's answer.
    testing::ScriptedStunServer behindNat("203.0.113.7");
    PeerConnectionConfiguration viewer = testing::loopbackConfiguration();
    // The silent server comes first, so the viewer has to get past it. The host has the plain
    // loopback configuration.
    viewer.iceServers = {{{silent.url()}}, {{behindNat.url()}}};
    LoopbackPeers peers(factory_, testing::loopbackConfiguration(), viewer);
    std::vector<std::string> viewerCandidates;
    QObject::connect(&peers.answerer(), &PeerConnection::iceCandidate,
                     [&](const IceCandidate& candidate) { viewerCandidates.push_back(candidate.candidate); });
    ASSERT_TRUE(peers.offerer().createDataChannel("input-reliable"));

    ASSERT_FALSE(peers.negotiate());
    // Waits for the candidate, which is what this test is about; gathering's completion is
    // reported later, and on a loaded machine too late for a short wait.
    const auto fromSecondServer = [&] {
        // The spaces around both texts make them match whole fields of the candidate line, not
        // part of a longer address or word.
        return std::ranges::any_of(viewerCandidates, [](const std::string& candidate) {
            return candidate.find(" 203.0.113.7 ") != std::string::npos &&
                   candidate.find(" typ srflx ") != std::string::npos;
        });
    };
    EXPECT_TRUE(waitUntil(fromSecondServer, std::chrono::seconds(30)))
        << "no reflexive candidate from the second server";
    EXPECT_GE(behindNat.requests(), 2) << "the server was probed, then asked by the ICE agent";
    EXPECT_TRUE(peers.waitConnected());
}

TEST(PeerConnectionStunTest, AStunServerThatNeverAnswersDelaysNoDescriptionBeyondTheProbesLimit) {
    // Its probe alone would wait ten minutes for the silent server.
    PeerConnectionFactory factory(
        EngineOptions{.audioOutput = "",
                      .stunProbe = {.firstWait = std::chrono::minutes(10), .limit = std::chrono::milliseconds(200)}});
    testing::ScriptedStunServer silent;
    testing::ScriptedStunServer alsoSilent;
    PeerConnectionConfiguration host = testing::loopbackConfiguration();
    host.iceServers = {{{silent.url()}}, {{alsoSilent.url()}}};
    // Both sides name the same servers through the same factory, so one probe can serve them both.
    PeerConnectionConfiguration viewer = host;
    LoopbackPeers peers(factory, host, viewer);
    ASSERT_TRUE(peers.offerer().createDataChannel("input-reliable"));

    const auto error = peers.negotiate();
    ASSERT_FALSE(error) << error->message();
    EXPECT_TRUE(peers.waitConnected());
    // With ten minutes before a repeat, a second request could only come from another probe or
    // from an ICE agent that was handed the silent server.
    EXPECT_EQ(silent.requests(), 1) << "both sides waited for one probe, and neither for the answer";
}

// Two pairs are run in turn through one factory. The first finds out which server answers; the
// second has to use that knowledge while its own probe is still waiting.
TEST(PeerConnectionStunTest, OnceTheServersAreKnownAConnectionGathersWithoutWaitingForThemAgain) {
    // A probe that has no answer waits ten minutes: only one that is answered ends.
    PeerConnectionFactory factory(EngineOptions{
        .audioOutput = "", .stunProbe = {.firstWait = std::chrono::minutes(10), .limit = std::chrono::minutes(10)}});
    testing::ScriptedStunServer answering("203.0.113.7");
    testing::ScriptedStunServer silent;
    PeerConnectionConfiguration configuration = testing::loopbackConfiguration();
    // The silent server is listed first, so what is remembered has to be the one that answered,
    // not simply the first.
    configuration.iceServers = {{{silent.url()}}, {{answering.url()}}};
    {
        // Nothing is known yet: this pair waits for the answer, which comes at once.
        LoopbackPeers first(factory, configuration, configuration);
        ASSERT_TRUE(first.offerer().createDataChannel("input-reliable"));
        ASSERT_FALSE(first.negotiate());
        ASSERT_TRUE(first.waitConnected());
    }

    // The network no longer reaches it: the next pair's own probe would wait ten minutes.
    answering.silence();
    // Read after the server falls silent, so the difference below belongs to the second pair. The
    // server goes on counting the requests it leaves unanswered.
    const int askedBefore = answering.requests();
    // The first pair went with its scope, so what is known about the servers has outlived the
    // peers that asked.
    LoopbackPeers second(factory, configuration, configuration);
    ASSERT_TRUE(second.offerer().createDataChannel("input-reliable"));
    const auto error = second.negotiate();
    ASSERT_FALSE(error) << error->message();
    EXPECT_TRUE(second.waitConnected());
    // One request from the probe and one from each of the two ICE agents make three; more are
    // allowed, since an unanswered request may be repeated.
    EXPECT_GE(answering.requests() - askedBefore, 3)
        << "the new probe asked it once, and each side's ICE agent asked the server last known to answer";
}

TEST_F(PeerConnectionTest, RefusesDescriptionsAndCandidatesItCannotUse) {
    LoopbackPeers peers(factory_);
    PeerConnection& connection = peers.answerer();

    const auto garbage = await(connection.setRemoteDescription({SdpType::Offer, "this is not SDP"}));
    // The future has to finish, and what it finishes with has to be an error: a refusal is an
    // answer, not a timeout.
    ASSERT_TRUE(garbage);
    ASSERT_FALSE(*garbage);
    EXPECT_EQ(garbage->error().code, ErrorCode::InvalidSessionDescription);

    // Also shows that the garbage above was not kept as a remote offer, as there is still nothing
    // to answer.
    const auto answerWithoutOffer = await(connection.createAnswer());
    ASSERT_TRUE(answerWithoutOffer);
    ASSERT_FALSE(*answerWithoutOffer);
    EXPECT_EQ(answerWithoutOffer->error().code, ErrorCode::NegotiationFailed);

    const auto candidate = "candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host";
    // The candidate is well formed and is accepted at the end of this test; here it is refused
    // because no remote description has been set.
    const auto beforeRemote = connection.addIceCandidate({candidate, "0", 0});
    ASSERT_FALSE(beforeRemote);
    EXPECT_EQ(beforeRemote.error().code, ErrorCode::InvalidIceCandidate);

    ASSERT_TRUE(peers.offerer().createDataChannel("probe"));
    ASSERT_FALSE(peers.negotiate());
    // Each entry is unusable in its own way: empty, not a candidate at all, an unknown mid, an
    // index beyond the sections, and a line break that would carry a further SDP line along.
    for (const IceCandidate& bad :
         {IceCandidate{"", "application0", 0}, IceCandidate{"typ host", std::nullopt, 0},
          IceCandidate{candidate, "no-such-mid", std::nullopt}, IceCandidate{candidate, std::nullopt, 7},
          IceCandidate{std::string(candidate) + "\r\na=x", std::nullopt, 0}}) {
        const auto result = connection.addIceCandidate(bad);
        ASSERT_FALSE(result) << bad.candidate;
        EXPECT_EQ(result.error().code, ErrorCode::InvalidIceCandidate);
    }
    // The "a=" prefix of an SDP line is accepted, and an index without a mid is enough. The
    // refusals before it have not spoilt the connection.
    EXPECT_TRUE(connection.addIceCandidate({std::string("a=") + candidate, std::nullopt, 0}));
}

// An offer of video as another host sends it: the codec it prefers first, then others.
std::string videoOffer(const std::string& payloads, const std::string& rtpmaps) {
    // The payload numbers go on the m= line, so "96 102" prefers 96, and rtpmaps has to describe
    // the same numbers. Its last line must end in a line break, because the a=ssrc line follows
    // directly.
    return "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
           "a=group:BUNDLE 0\r\na=msid-semantic: WMS stream\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF " +
           payloads +
           "\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
           "a=ice-ufrag:Kf2m\r\na=ice-pwd:3sYoUqL0mqCeXJ3K2ZLO8kHP\r\na=ice-options:trickle\r\n"
           "a=fingerprint:sha-256 "
           "5B:0D:6B:9F:6A:2C:86:5E:13:6E:B5:21:18:31:7B:62:22:1C:6C:05:55:7E:4B:63:11:D4:76:01:4F:37:4A:24\r\n"
           "a=setup:actpass\r\na=mid:0\r\na=sendonly\r\na=msid:stream video\r\na=rtcp-mux\r\n"
           "a=rtcp-rsize\r\n" +
           rtpmaps + "a=ssrc:1001 cname:host\r\n";
}

// The payload types of the answer's video section, in order.
std::string answeredPayloads(const std::string& sdp) {
    // For "m=video 9 UDP/TLS/RTP/SAVPF 102" the result is "102": the 6 skips the five letters of
    // SAVPF and the space after them. An answer without a video section gives an empty string.
    const auto start = sdp.find("m=video ");
    if (start == std::string::npos) return {};
    const auto end = sdp.find("\r\n", start);
    const std::string line = sdp.substr(start, end - start);
    return line.substr(line.find("SAVPF") + 6);
}

// The viewer answers with what it can decode: a host that offers first a codec without a decoder
// here gets the one that has one.
TEST_F(PeerConnectionTest, TheAnswerTakesTheOfferedVideoThatADecoderHereTakes) {
    const std::string vp8 = "a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack\r\n";
    const std::string h264 =
        "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\n"
        "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
    auto viewer = factory_.createPeerConnection(testing::loopbackConfiguration());
    ASSERT_TRUE(viewer);
    const auto applied = await((*viewer)->setRemoteDescription({SdpType::Offer, videoOffer("96 102", vp8 + h264)}));
    ASSERT_TRUE(applied && *applied) << (applied ? applied->error().message() : "no answer");
    const auto answer = await((*viewer)->createAnswer());
    ASSERT_TRUE(answer && *answer) << (answer ? answer->error().message() : "no answer");
    // Compares the whole list, so VP8 has to be gone from the answer and not merely moved behind
    // H264.
    EXPECT_EQ(answeredPayloads((*answer)->sdp), "102") << (*answer)->sdp;
    // The answer also has to be one that the viewer can apply itself.
    const auto local = await((*viewer)->setLocalDescription(**answer));
    EXPECT_TRUE(local && *local) << (local ? local->error().message() : "no answer");
    await((*viewer)->close());
}

TEST_F(PeerConnectionTest, RefusesAConfigurationTheEngineCannotHonour) {
    PeerConnectionConfiguration configuration;
    configuration.iceServers = {{{"turn:relay.example:3478"}}};
    const auto created = factory_.createPeerConnection(configuration);
    // The refusal comes from creating the connection, so there is no half-working object to
    // negotiate with.
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().code, ErrorCode::InvalidConfiguration);
}

TEST_F(PeerConnectionTest, EverythingFailsAsClosedAfterClose) {
    auto created = factory_.createPeerConnection(testing::loopbackConfiguration());
    ASSERT_TRUE(created);
    PeerConnection& connection = **created;
    bool signalled = false;
    QObject::connect(&connection, &PeerConnection::connectionStateChanged, [&] { signalled = true; });
    const QFuture<void> closing = connection.close();
    // The state changes at once, before the future of close() has been waited for; the calls below
    // rely on that.
    EXPECT_EQ(connection.connectionState(), PeerConnectionState::Closed);

    // Even after the close the future finishes, with an error, so a caller waiting for it does not
    // hang.
    const auto offer = await(connection.createOffer());
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->error().code, ErrorCode::Closed);
    EXPECT_EQ(connection.createDataChannel("late").error().code, ErrorCode::Closed);
    const auto stats = await(connection.getStats());
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->error().code, ErrorCode::Closed);
    EXPECT_TRUE(await(closing));
    // A second close has nothing left to do and returns a future that is already finished.
    EXPECT_TRUE(connection.close().isFinished());
    // Closing one's own connection emits no state change. This is read after the close has
    // finished, so a late signal would be caught too.
    EXPECT_FALSE(signalled);

    // An operation still running when its connection goes away completes all the same.
    auto dropped = factory_.createPeerConnection(testing::loopbackConfiguration());
    ASSERT_TRUE(dropped);
    ASSERT_TRUE((*dropped)->createDataChannel("input-reliable"));
    const QFuture<DescriptionResult> pending = (*dropped)->createOffer();
    // Drops the connection while its offer may still be in the making. The check after it asks
    // only that the future finishes, not with what.
    dropped->reset();
    EXPECT_TRUE(await(pending));
}

// A closed peer that is let go frees its engine, down to the ICE agent's thread.
TEST_F(PeerConnectionTest, AClosedAndDroppedPeerEndsItsIceAgent) {
    // The agents of the peers that earlier tests dropped end on their own time: counting one
    // that ends meanwhile would hide this peer's.
    waitUntil([] { return iceAgentThreads() == 0; }, std::chrono::seconds(10));
    const int before = iceAgentThreads();
    {
        auto created = factory_.createPeerConnection(testing::loopbackConfiguration());
        ASSERT_TRUE(created);
        // Moved out of the result, so that the end of this scope gives up the test's only
        // reference to the peer.
        std::shared_ptr<PeerConnection> peer = std::move(*created);
        ASSERT_TRUE(peer->createDataChannel("clipboard"));
        const auto offer = await(peer->createOffer());
        ASSERT_TRUE(offer && *offer);
        ASSERT_TRUE(await(peer->setLocalDescription(**offer)));
        // Proves that the agent was running and that the counter sees it; otherwise the check at
        // the end would pass with nothing to end.
        EXPECT_GT(iceAgentThreads(), before);
        EXPECT_TRUE(await(peer->close()));
    }
    // The thread may end a little after close() has finished, hence the wait.
    EXPECT_TRUE(waitUntil([&] { return iceAgentThreads() <= before; }, std::chrono::seconds(10)))
        << iceAgentThreads() << " ICE agents, " << before << " before";
}

TEST_F(PeerConnectionTest, ClosingOnePeerIsSeenByTheOther) {
    LoopbackPeers peers(factory_);
    auto hostChannel = peers.offerer().createDataChannel("input-reliable");
    ASSERT_TRUE(hostChannel);
    std::shared_ptr<DataChannel> viewerChannel;
    QObject::connect(&peers.answerer(), &PeerConnection::dataChannelReceived,
                     [&](std::shared_ptr<DataChannel> channel) { viewerChannel = std::move(channel); });
    ASSERT_FALSE(peers.negotiate());
    // The channel has to be open at the viewer's end first, or there would be no open channel
    // whose closing could be seen.
    ASSERT_TRUE(waitUntil([&] { return viewerChannel && viewerChannel->state() == DataChannelState::Open; }));

    std::vector<DataChannelState> viewerStates;
    // Connected after the channel opened, so the list holds what the close brings. An intermediate
    // state may come first, which is why just the last one is checked.
    QObject::connect(viewerChannel.get(), &DataChannel::stateChanged,
                     [&](DataChannelState state) { viewerStates.push_back(state); });
    EXPECT_TRUE(await(peers.closeOfferer()));
    // Generous: the close travels through SCTP on a loaded two-core machine.
    EXPECT_TRUE(
        waitUntil([&] { return viewerChannel->state() == DataChannelState::Closed; }, std::chrono::seconds(10)));
    ASSERT_FALSE(viewerStates.empty());
    EXPECT_EQ(viewerStates.back(), DataChannelState::Closed);
    // The test still holds the channel although its connection is closed. Sending must then fail
    // with the channel's own error code, ChannelNotOpen, and not with the Closed that a connection
    // reports.
    EXPECT_EQ(hostChannel.value()->send(std::string_view("late")).error().code, ErrorCode::ChannelNotOpen);
}

}  // namespace
}  // namespace lumaris::webrtc
