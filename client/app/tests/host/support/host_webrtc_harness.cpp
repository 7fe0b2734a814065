/*
 * Tests the host's WebRTC transport against a real peer connection over loopback. The capturer
 * supplies generated frames as the screen, HostWebRtcHarness puts the real transport under the
 * viewer registry, and TestHostViewer answers the host's offers and trades ICE candidates through
 * the signaling double. Signaling on the viewer's side moves when the test calls pump(). Switches
 * on the harness and capturer make a capture, a close, a parameter change or a transfer abort
 * hang; releaseHangs() ends the hung work, and the destructor does so before the transport goes
 * away.
 */
#include "host_webrtc_harness.hpp"

#include <QCoroTask>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include "await_task.hpp"
#include "task_probe.hpp"

namespace lumaris::app::testing {

QString compactJson(const QJsonObject& message) {
    return QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
}

namespace {

using namespace std::chrono_literals;

// A screen track that reports the size of the display it captures and the rate it captures at,
// as the program's does.
class SizedScreenTrack final : public webrtc::MediaStreamTrack {
public:
    SizedScreenTrack(std::string id, std::shared_ptr<webrtc::VideoTrackSource> source, webrtc::TrackSettings size)
        : MediaStreamTrack(std::move(id), webrtc::MediaKind::Video, std::move(source), nullptr), size_(size) {}
    std::optional<webrtc::TrackSettings> settings() const override { return size_; }

private:
    const webrtc::TrackSettings size_;
};

// Falls back to 30 when the constraint is absent or is not held as an int64.
int requestedFrameRate(const webrtc::DisplayMediaConstraints& constraints) {
    const auto found = constraints.mandatory.find("frameRate");
    const auto* rate = found != constraints.mandatory.end() ? std::get_if<std::int64_t>(&found->second) : nullptr;
    return rate != nullptr ? static_cast<int>(*rate) : 30;
}

}  // namespace

// Answers with a new stream and track for each request, while requests at the same rate share one
// source and one frame pump. The stream and track ids carry the request count, so a test can tell
// a second capture from the first.
std::optional<QFuture<webrtc::DisplayMediaResult>> TestScreenCapturer::getDisplayMedia(
    const webrtc::DisplayMediaConstraints& constraints) {
    ++requests;
    lastConstraints = constraints;
    if (hangRequests) {
        // The promise is started but not finished, so the capture stays pending. It must be kept
        // in the list: a QPromise destroyed before it finishes cancels its future.
        auto promise = std::make_shared<QPromise<webrtc::DisplayMediaResult>>();
        promise->start();
        hungRequests_.push_back(promise);
        return promise->future();
    }
    // The cap stands for what the display can deliver: a request for 60 with a maximum of 30
    // captures at 30, and the track settings report 30 too.
    const int rate = std::min(requestedFrameRate(constraints), maximumFrameRate);
    // A changed rate needs a new source and pump. The old pump is dropped first, so it no longer
    // feeds the source about to be replaced.
    if (!pump_ || rate != rate_) {
        pump_.reset();
        rate_ = rate;
        source_ = std::make_shared<webrtc::VideoTrackSource>(rate);
        pump_ = std::make_unique<webrtc::testing::FramePump>(source_, 320, 240, rate);
    }
    auto stream = std::make_shared<webrtc::MediaStream>("screen-" + std::to_string(requests));
    const std::string trackId = "screen-track-" + std::to_string(requests);
    // Without a reported size a plain video track is used, which leaves its settings to the
    // library.
    stream->addTrack(reportedSize
                         ? std::make_shared<SizedScreenTrack>(
                               trackId, source_, webrtc::TrackSettings{reportedSize->width, reportedSize->height, rate})
                         : webrtc::MediaStreamTrack::createVideoTrack(trackId, source_));
    return QtFuture::makeReadyFuture(webrtc::DisplayMediaResult(std::move(stream)));
}

std::optional<QFuture<webrtc::DesktopSourcesResult>> TestScreenCapturer::getDesktopSources(
    const std::vector<std::string>&) {
    if (failListing) {
        return QtFuture::makeReadyFuture(webrtc::DesktopSourcesResult(
            std::unexpected(webrtc::MediaDevicesError{"DisplayEnumerationFailed", "no displays to list", {}})));
    }
    return QtFuture::makeReadyFuture(webrtc::DesktopSourcesResult(sources));
}

void TestScreenCapturer::releaseHangs() {
    // The list is emptied before any promise finishes, so a capture that hangs anew in response
    // joins the fresh list and not the one being walked.
    for (const auto& promise : std::exchange(hungRequests_, {})) {
        // A released capture ends as an error, not as a late stream, and the result has to be
        // added before finish() for the waiter to see it.
        promise->addResult(std::unexpected(webrtc::MediaDevicesError{"Released", "released by the test", {}}));
        promise->finish();
    }
}

webrtc::PeerConnectionConfiguration loopbackConfiguration() {
    webrtc::PeerConnectionConfiguration configuration = hostPeerConfiguration();
    configuration.iceServers.clear();
    configuration.localAddresses = {"127.0.0.1"};
    return configuration;
}

namespace {

// As the application's viewer asks for its connections.
webrtc::PeerConnectionConfiguration viewerConfiguration() {
    webrtc::PeerConnectionConfiguration configuration = loopbackConfiguration();
    configuration.iceCandidatePoolSize = 1;
    return configuration;
}

}  // namespace

// The signal handlers are connected before any description is applied, so no candidate, channel or
// track is missed. The signaling path is held by reference and must outlive the viewer.
TestHostViewer::TestHostViewer(ViewerSignalingPath& harness, webrtc::PeerConnectionFactory& factory, QString viewerId,
                               QString sessionId, std::optional<QString> connectionId)
    : harness_(harness),
      viewerId_(std::move(viewerId)),
      sessionId_(std::move(sessionId)),
      connectionId_(std::move(connectionId)) {
    auto created = factory.createPeerConnection(viewerConfiguration());
    if (!created) {
        // peer stays null after this failure; pump() and the destructor check for that.
        ADD_FAILURE() << created.error().message();
        return;
    }
    peer = std::move(*created);
    connect(peer.get(), &webrtc::PeerConnection::iceCandidate, this, [this](const webrtc::IceCandidate& candidate) {
        QJsonObject payload{{"from_id", viewerId_},
                            {"session_id", sessionId_},
                            {"candidate", QString::fromStdString(candidate.candidate)}};
        // The optional fields are sent just when present, so the receiver can tell a missing index
        // from index 0.
        if (candidate.sdpMid) payload.insert("sdp_mid", QString::fromStdString(*candidate.sdpMid));
        if (candidate.sdpMLineIndex) payload.insert("sdp_m_line_index", *candidate.sdpMLineIndex);
        if (connectionId_) payload.insert("connection_id", *connectionId_);
        harness_.sendFromViewer(QStringLiteral("IceCandidate"), payload);
    });
    connect(peer.get(), &webrtc::PeerConnection::dataChannelReceived, this,
            [this](std::shared_ptr<webrtc::DataChannel> channel) {
                channelLabels << QString::fromStdString(channel->label());
                if (channel->label() == "input-reliable" || channel->label() == "clipboard") {
                    // The reference names a member list, so the inner handler may keep it after
                    // this one returns. Passing this as context disconnects the handler when the
                    // viewer is destroyed.
                    QStringList& texts = channel->label() == "clipboard" ? clipboardMessages : reliableMessages;
                    connect(channel.get(), &webrtc::DataChannel::messageReceived, this,
                            [&texts](const webrtc::DataChannelMessage& message) {
                                texts << QString::fromStdString(std::string(message.text()));
                            });
                }
                // Shared ownership keeps the channel alive for later lookups by label.
                channels_.push_back(std::move(channel));
            });
    connect(peer.get(), &webrtc::PeerConnection::trackReceived, this, [this](const webrtc::TrackEvent& event) {
        event.track->addSink(static_cast<webrtc::VideoSink*>(this));
        tracks_.push_back(event.track);
    });
}

TestHostViewer::~TestHostViewer() {
    // The sink is this object, so it must be detached before the object goes; closing then blocks
    // until the peer has finished.
    for (const auto& track : tracks_) track->removeSink(static_cast<webrtc::VideoSink*>(this));
    if (peer) {
        QFuture<void> closed = peer->close();
        closed.waitForFinished();
    }
}

std::shared_ptr<webrtc::DataChannel> TestHostViewer::channel(const std::string& label) const {
    for (const auto& channel : channels_) {
        if (channel->label() == label) return channel;
    }
    return nullptr;
}

// A viewer with a connection id takes payloads carrying exactly that id; one without takes just
// those that lack the field. A payload with "connection_id" set to null is therefore not its own.
bool TestHostViewer::isMine(const QJsonObject& payload) const {
    const QJsonValue connection = payload.value(u"connection_id");
    return connectionId_ ? connection.toString() == *connectionId_ : connection.isUndefined();
}

// False when the channel has not arrived, is not open, or refuses the text, so a test can retry
// until it is true.
bool TestHostViewer::send(const QString& label, const QString& text) {
    const auto open = channel(label.toStdString());
    return open && open->state() == webrtc::DataChannelState::Open && open->send(text.toStdString()).has_value();
}

// Handles what the host has sent since the last call, with offers ahead of candidates, because a
// candidate needs the remote description in place. The two indexes walk the double's growing
// record: with 2 offers seen and 3 recorded, just the third is handled.
void TestHostViewer::pump(bool answer) {
    const auto offers = harness_.sentByHost(QStringLiteral("SdpOffer"));
    for (; offersSeen_ < offers.size(); ++offersSeen_) {
        const QJsonObject offer = offers[offersSeen_];
        // The index moves on here too, so an offer passed over with answer false is not answered
        // by a later call.
        if (!answer || !peer || !isMine(offer)) continue;
        auto applied =
            peer->setRemoteDescription({webrtc::SdpType::Offer, offer.value(u"sdp").toString().toStdString()});
        // Each step must finish before the next: an answer can be created only from an applied
        // offer, and it is sent after it has become the local description.
        ASSERT_TRUE(waitUntil([&] { return applied.isFinished(); }));
        auto created = peer->createAnswer();
        ASSERT_TRUE(waitUntil([&] { return created.isFinished(); }));
        ASSERT_TRUE(created.result().has_value());
        auto local = peer->setLocalDescription(*created.result());
        ASSERT_TRUE(waitUntil([&] { return local.isFinished(); }));
        QJsonObject reply{
            {"from_id", viewerId_}, {"session_id", sessionId_}, {"sdp", QString::fromStdString(created.result()->sdp)}};
        if (connectionId_) reply.insert("connection_id", *connectionId_);
        harness_.sendFromViewer(QStringLiteral("SdpAnswer"), reply);
    }
    const auto candidates = harness_.sentByHost(QStringLiteral("IceCandidate"));
    for (; candidatesSeen_ < candidates.size(); ++candidatesSeen_) {
        const QJsonObject candidate = candidates[candidatesSeen_];
        if (!peer || !isMine(candidate)) continue;
        webrtc::IceCandidate parsed{candidate.value(u"candidate").toString().toStdString(), std::nullopt, std::nullopt};
        // An absent or mistyped field leaves the optional empty instead of turning into an empty
        // mid or index 0.
        if (candidate.value(u"sdp_mid").isString())
            parsed.sdpMid = candidate.value(u"sdp_mid").toString().toStdString();
        if (candidate.value(u"sdp_m_line_index").isDouble())
            parsed.sdpMLineIndex = candidate.value(u"sdp_m_line_index").toInt();
        peer->addIceCandidate(parsed);
    }
}

HostWebRtcHarness::HostWebRtcHarness()
    : factory(std::make_unique<webrtc::PeerConnectionFactory>(webrtc::EngineOptions{.audioOutput = ""})),
      nativeLibrary(QStringLiteral(LUMARIS_NATIVE_LIBRARY_PATH)) {
    factory->mediaDevices().setDisplayMediaHandler(capturer);
    EXPECT_TRUE(nativeLibrary.initialize().has_value());
}

HostWebRtcHarness::~HostWebRtcHarness() {
    releaseHangs();
    // Released closes and aborts resume their clean-ups from the event loop and on the driven
    // clock: they must end while the transport they work on still lives.
    if (!transport) return;
    const TaskProbe<> cleaned(transport->detachedCleanups());
    EXPECT_TRUE(waitUntil([&] {
        // The driven clock does not move by itself, so each check advances it to let clean-ups
        // that wait on timers go on.
        advance(50ms);
        return cleaned.settled();
    })) << "a WebRTC clean-up outlived the test";
}

void HostWebRtcHarness::releaseHangs() {
    // Wakes transfer aborts that are waiting. The event stays set, so later aborts pass straight
    // through even with the hang switch on.
    neverEnds_->set();
    for (const auto& promise : hungCloses_) promise->finish();
    hungCloses_.clear();
    for (const auto& promise : std::exchange(hungParameters_, {})) {
        // A released parameter change reports failure, since the sender was never touched.
        promise->addResult(false);
        promise->finish();
    }
    capturer->releaseHangs();
}

// Call after start(): it dereferences the signaling client, transport, registry and host. Until
// then, control requests that reach the transport's handler are dropped.
void HostWebRtcHarness::useControlRelay() {
    relay = std::make_unique<HostGameStreamControlRelay>(HostGameStreamControlRelayParts{
        .signaling = *signaling, .gameStream = controller, .monitors = *transport, .records = records});
    relay->attach(*registry, *host);
}

// Called while the registry is being built, before host mode exists. The handlers therefore look
// up files, clipboard and relay when they run, so a test can set these parts later; a part that is
// not set is skipped.
HostViewerMedia& HostWebRtcHarness::viewerMedia() {
    HostWebRtcChannelHandlers handlers{
        .fileChannel =
            [this](std::shared_ptr<webrtc::DataChannel> channel, const QString& viewerId) {
                // The test's copy is taken before the move empties the pointer.
                fileChannels.push_back(channel);
                if (files) files->setFileChannel(std::move(channel), viewerId);
            },
        .clipboard =
            [this](const QString& text, webrtc::DataChannel& channel) {
                if (clipboard) clipboard->handleDataChannelText(text, channel);
            },
        .clipboardMessage =
            [this](const QJsonObject& message) {
                if (clipboard) clipboard->handleClipboardMessage(message);
            },
        .clipboardChannel =
            [this](webrtc::DataChannel* channel) {
                clipboardChannel = channel;
                if (clipboard) clipboard->clipboardChannelChanged(channel);
            },
        .abortFileTransfers = [this]() -> QCoro::Task<> {
            if (hangTransferAbort) co_await neverEnds_->wait();
        },
        .gameStreamControl = [this](QJsonObject payload, std::int64_t generation) -> QCoro::Task<> {
            if (relay) co_await relay->handleRequest(std::move(payload), generation);
        },
    };
    transport = std::make_unique<HostWebRtcTransport>(HostWebRtcTransportParts{
        .peers = *factory,
        .signaling = *signaling,
        .captureCircuit = *circuit,
        .native = nativeLibrary,
        .clock = clock,
        .records = records,
        .handlers = std::move(handlers),
        .peerConfiguration = loopbackConfiguration,
        .closePeer = [this](webrtc::PeerConnection& peer) -> QFuture<void> {
            // The switch is read at each close, so a test can flip it midway. A hung close does
            // not call the peer's own close; its future stays pending until releaseHangs().
            if (!hangClose) return peer.close();
            auto promise = std::make_shared<QPromise<void>>();
            promise->start();
            hungCloses_.push_back(promise);
            return promise->future();
        },
        .setSenderParameters =
            [this](webrtc::RtpSender& sender, const webrtc::RtpParameters& parameters) {
                // The normal path applies the parameters at once and wraps the outcome in a
                // finished future.
                if (!hangSenderParameters)
                    return QtFuture::makeReadyFuture(sender.setParameters(parameters).has_value());
                auto promise = std::make_shared<QPromise<bool>>();
                promise->start();
                hungParameters_.push_back(promise);
                return promise->future();
            },
    });
    return *transport;
}

void HostWebRtcHarness::hostCreated() {
    // The base attaches the registry to the host first; the transport is then attached to both.
    HostViewerHarness::hostCreated();
    // The lambda reads the host member when called, so it follows a replaced host instead of
    // keeping a pointer to the old one.
    transport->attach(*registry, *host, [this] { return host->hostingStopped(); });
}

}  // namespace lumaris::app::testing
