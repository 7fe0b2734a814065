/*
 * Plays the host side of a WebRTC session against a real peer connection. After `start` has
 * registered it, signaling messages drive it: a connection request is accepted and answered with a
 * fresh offer, the viewer's answer is applied, and candidates travel both ways. Two flags guard
 * the order, as local candidates wait until the offer is sent and remote ones until the answer is
 * applied. Once connected, messages on the input channels are recorded and quality requests
 * answered. One peer connection exists at a time, and a new request replaces it.
 */
#include "test_webrtc_host.hpp"

#include <QJsonDocument>

#include <QCoroFuture>

#include <gtest/gtest.h>

#include "await_task.hpp"
#include "event_wait.hpp"
#include "loopback_peers.hpp"
#include "sdp_message_size.hpp"

namespace lumaris::app::testing {
namespace {

// Keeps a missing or non-string field apart from an empty string. A message without `from_id`
// therefore equals no viewer, not even while `viewerId_` is still empty.
std::optional<QString> text(const QJsonObject& payload, QStringView key) {
    const QJsonValue value = payload.value(key);
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

}  // namespace

// The sources exist before any peer connection does, so picture and tone can already run when the
// first offer is made. The options' `videoFlowing` is only the starting state.
TestWebRtcHost::TestWebRtcHost(SignalingHarness& harness, webrtc::PeerConnectionFactory& factory, Options options)
    : harness_(harness), factory_(factory), options_(options) {
    if (options_.audio) tone_ = std::make_unique<webrtc::testing::TonePump>(audio_);
    setVideoFlowing(options_.videoFlowing);
}

TestWebRtcHost::~TestWebRtcHost() {
    kill();
}

// The message handler is attached before the host registers, so a connection request that follows
// at once is not lost.
bool TestWebRtcHost::start() {
    signaling_ = harness_.makeService(false, &identity_);
    QObject::connect(signaling_.get(), &SignalingService::messageReceived, this,
                     [this](const SignalingMessage& message) { onMessage(message); });
    if (!harness_.connect(*signaling_)) return false;
    const auto registered = waitWithin(signaling_->registerHost(QStringLiteral("Test host"), {}));
    if (!registered || !*registered) {
        ADD_FAILURE() << "the test host did not register";
        return false;
    }
    // The device id is what a viewer dials, and it is looked up in the service's client list by
    // this host's own client id. Without a match it stays empty and the start counts as failed.
    for (const QJsonValue client : harness_.service->signalingClients()) {
        if (client[u"client_id"] == QJsonValue(clientId())) deviceId_ = client[u"device_id"].toString();
    }
    return !deviceId_.isEmpty();
}

// Empty before `start` and whenever the signaling service has no client id.
QString TestWebRtcHost::clientId() const {
    return signaling_ && signaling_->clientId() ? *signaling_->clientId() : QString();
}

// Only the pump comes and goes; the video source stays, so tracks already offered remain and
// merely get no new frames. Asking twice for a flowing picture keeps the running pump.
void TestWebRtcHost::setVideoFlowing(bool flowing) {
    if (!flowing) {
        pump_.reset();
    } else if (!pump_) {
        pump_ = std::make_unique<webrtc::testing::FramePump>(video_, 320, 180, 30);
    }
}

bool TestWebRtcHost::connected() const {
    return peer_ && peer_->connectionState() == webrtc::PeerConnectionState::Connected;
}

void TestWebRtcHost::kill() {
    // Whatever the viewer still sends (an answer in flight) meets a host that is gone.
    if (signaling_) QObject::disconnect(signaling_.get(), nullptr, this, nullptr);
    closePeer();
    if (signaling_) signaling_->dispose();
}

// Does nothing without a peer. The signals are cut first, so that nothing raised during the
// awaited close reaches this host. Afterwards the null `peer_` makes `onMessage` pass over late
// answers and candidates.
void TestWebRtcHost::closePeer() {
    if (!peer_) return;
    QObject::disconnect(peer_.get(), nullptr, this, nullptr);
    webrtc::testing::await(peer_->close());
    peer_.reset();
    input_.reset();
    realtime_.reset();
}

// Answers and candidates with a `connection_id` belong to a connection other than the main one and
// are passed over. A failed assertion ends the handling of this message only and marks the test as
// failed.
void TestWebRtcHost::onMessage(const SignalingMessage& message) {
    const QJsonObject& payload = message.payload;
    if (message.type == u"ConnectionRequest") {
        const QString viewer = payload.value(u"viewer_id").toString();
        const QString session = payload.value(u"session_id").toString();
        ASSERT_TRUE(signaling_->acceptConnection(viewer, {.sessionId = session}));
        // The offer goes out only after the acceptance, the order in which the viewer's direct
        // connect expects them.
        offerTo(viewer, session);
    } else if (message.type == u"SdpAnswer" && peer_ && text(payload, u"from_id") == viewerId_ &&
               !payload.contains(u"connection_id")) {
        // The viewer's answer goes through `ownMessageSize` too, so with the option set this
        // engine sees that size in place of the one the viewer announced.
        const auto applied = webrtc::testing::await(peer_->setRemoteDescription(
            {webrtc::SdpType::Answer, ownMessageSize(payload.value(u"sdp").toString().toStdString())}));
        ASSERT_TRUE(applied && *applied);
        answerApplied_ = true;
        // A candidate cannot be added before the remote description is set, so the early ones are
        // added now. The exchange empties the member before the loop runs.
        for (const auto& candidate : std::exchange(remoteCandidates_, {})) (void)peer_->addIceCandidate(candidate);
    } else if (message.type == u"PeerDisconnected" && peer_ && text(payload, u"peer_id") == viewerId_) {
        // The viewer left: its peer connection goes, as host mode lets it go.
        ++peerDisconnects_;
        closePeer();
    } else if (message.type == u"IceCandidate" && peer_ && !payload.contains(u"connection_id")) {
        const QJsonValue index = payload.value(u"sdp_m_line_index");
        // `sdp_mid` and the line index are both optional and stay empty when missing or of another
        // type, instead of turning into "" or 0.
        const webrtc::IceCandidate candidate{
            payload.value(u"candidate").toString().toStdString(),
            text(payload, u"sdp_mid") ? std::optional(text(payload, u"sdp_mid")->toStdString()) : std::nullopt,
            index.isDouble() ? std::optional(index.toInt()) : std::nullopt};
        if (answerApplied_) {
            (void)peer_->addIceCandidate(candidate);
        } else {
            remoteCandidates_.push_back(candidate);
        }
    }
}

// Starts from a clean state for a viewer, then creates the peer, its channels and tracks, and
// finally the offer. Channels and tracks must exist before `createOffer`, or the offer would not
// describe them and a second negotiation would be needed.
void TestWebRtcHost::offerTo(const QString& viewerId, const QString& sessionId) {
    closePeer();
    viewerId_ = viewerId;
    sessionId_ = sessionId;
    // Reset before the new peer exists, so its first candidates are held back rather than sent
    // ahead of the offer.
    offerSent_ = answerApplied_ = false;
    localCandidates_.clear();
    remoteCandidates_.clear();
    // On this engine an offer that bundles without max-bundle leaves the viewer's answer with a
    // second transport that never connects; the host offers everything on one transport.
    webrtc::PeerConnectionConfiguration configuration = webrtc::testing::loopbackConfiguration();
    configuration.bundlePolicy = webrtc::BundlePolicy::MaxBundle;
    auto created = factory_.createPeerConnection(configuration);
    ASSERT_TRUE(created);
    peer_ = std::move(*created);
    QObject::connect(
        peer_.get(), &webrtc::PeerConnection::iceCandidate, this, [this](const webrtc::IceCandidate& candidate) {
            // Gathering begins when the local description is set, which is before the offer is
            // sent. A candidate sent then could reach the viewer ahead of the offer it belongs to.
            if (!offerSent_) {
                localCandidates_.push_back(candidate);
                return;
            }
            const auto mid = candidate.sdpMid ? std::optional(QString::fromStdString(*candidate.sdpMid)) : std::nullopt;
            (void)signaling_->sendIceCandidate(viewerId_, QString::fromStdString(candidate.candidate), mid,
                                               candidate.sdpMLineIndex, sessionId_);
        });
    auto input = peer_->createDataChannel("input-reliable");
    // Unordered and without retransmits: a lost message is not sent again, and messages may arrive
    // in another order than they were sent.
    auto realtime = peer_->createDataChannel("input-realtime", {.ordered = false, .maxRetransmits = 0});
    ASSERT_TRUE(input && realtime);
    input_ = *input;
    realtime_ = *realtime;
    QObject::connect(
        input_.get(), &webrtc::DataChannel::messageReceived, this, [this](const webrtc::DataChannelMessage& message) {
            onInputMessage(QString::fromUtf8(message.text().data(), static_cast<qsizetype>(message.text().size())));
        });
    QObject::connect(realtime_.get(), &webrtc::DataChannel::messageReceived, this,
                     [this](const webrtc::DataChannelMessage& message) {
                         realtimeMessages_.append(
                             QString::fromUtf8(message.text().data(), static_cast<qsizetype>(message.text().size())));
                     });
    // Picture and tone use the same stream id, so the viewer gets them as one stream.
    ASSERT_TRUE(peer_->addTrack(webrtc::MediaStreamTrack::createVideoTrack("screen", video_), {"screen"}));
    if (options_.audio) {
        ASSERT_TRUE(peer_->addTrack(webrtc::MediaStreamTrack::createAudioTrack("sound", audio_), {"screen"}));
    }
    // The assertions below end only this method. After a failure `offerSent_` stays false, so
    // candidates keep being held.
    const auto offer = webrtc::testing::await(peer_->createOffer());
    ASSERT_TRUE(offer && *offer);
    const auto local =
        webrtc::testing::await(peer_->setLocalDescription({webrtc::SdpType::Offer, ownMessageSize((*offer)->sdp)}));
    ASSERT_TRUE(local && *local);
    // The viewer gets the SDP as the engine made it; only the local description carries the size
    // from the options. The viewer is thus not told of the override.
    ASSERT_TRUE(signaling_->sendSdpOffer(viewerId, QString::fromStdString((*offer)->sdp), sessionId));
    ++offersSent_;
    // Set before the held candidates are sent, so one that is found meanwhile goes straight out
    // instead of into a list that nobody empties again.
    offerSent_ = true;
    for (const auto& candidate : std::exchange(localCandidates_, {})) {
        const auto mid = candidate.sdpMid ? std::optional(QString::fromStdString(*candidate.sdpMid)) : std::nullopt;
        (void)signaling_->sendIceCandidate(viewerId, QString::fromStdString(candidate.candidate), mid,
                                           candidate.sdpMLineIndex, sessionId);
    }
}

// False before an offer has made the channel, after the peer closed, or when the channel does not
// take the message.
bool TestWebRtcHost::sendToViewer(const QString& text) {
    return input_ && input_->send(text.toStdString());
}

// Addresses the first media section, with mid "0" and index 0, and goes to the viewer of the
// latest request. Needs a started host, as the signaling service is used unchecked.
bool TestWebRtcHost::sendIceCandidate(const QString& line) {
    return signaling_->sendIceCandidate(viewerId_, line, QStringLiteral("0"), 0, sessionId_).has_value();
}

// Returns the SDP unchanged unless a size was set in the options. It is applied to both
// descriptions, the host's offer and the viewer's answer.
std::string TestWebRtcHost::ownMessageSize(const std::string& sdp) const {
    return options_.messageSize ? webrtc::testing::withMaxMessageSize(sdp, *options_.messageSize) : sdp;
}

// Zero can mean an empty buffer or no channel at all; `reliableOpen` tells whether there is an
// open one.
std::uint64_t TestWebRtcHost::reliableBufferedAmount() const {
    return input_ ? input_->bufferedAmount() : 0;
}

bool TestWebRtcHost::reliableOpen() const {
    return input_ && input_->state() == webrtc::DataChannelState::Open;
}

void TestWebRtcHost::closeReliable() {
    if (input_) input_->close();
}

// Text that is not a JSON object parses to an empty one, so it is recorded as a message and gets
// no answer.
void TestWebRtcHost::onInputMessage(const QString& message) {
    const QJsonObject object = QJsonDocument::fromJson(message.toUtf8()).object();
    if (object.value(u"type") != QJsonValue(QStringLiteral("keepalive"))) reliableMessages_.append(message);
    // A quality request is in both lists: among the reliable messages as raw text and among the
    // quality requests as an object.
    if (object.value(u"type") != QJsonValue(QStringLiteral("quality"))) return;
    qualityRequests_.append(object);
    if (qualityAnswer_ == QualityAnswer::Silent) return;
    // The request is already in the list here, so a size of 1 means the first one. With
    // `rejectFirstQualityRequest` and Accept, the first gets false and the second, at size 2, gets
    // true; with Reject the answer is false each time.
    const bool ok = qualityAnswer_ == QualityAnswer::Accept &&
                    !(options_.rejectFirstQualityRequest && qualityRequests_.size() == 1);
    // The viewer's `request_id` goes back unchanged, so that the result can be matched to its
    // request.
    const QJsonObject result{{QStringLiteral("type"), QStringLiteral("quality_result")},
                             {QStringLiteral("request_id"), object.value(u"request_id")},
                             {QStringLiteral("ok"), ok},
                             {QStringLiteral("reason"), ok ? QStringLiteral("applied") : QStringLiteral("refused")}};
    if (input_) (void)input_->send(QJsonDocument(result).toJson(QJsonDocument::Compact).toStdString());
}

}  // namespace lumaris::app::testing
