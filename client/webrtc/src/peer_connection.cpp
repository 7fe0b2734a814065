/*
 * Fronts a WebRtcSession with a Qt object. Calls are forwarded to the session, and what the
 * session reports comes back through the nested Events object, which updates the stored states or
 * track lists and emits the matching signal. start() has to succeed before any call that reaches
 * the session, because those calls dereference session_ unchecked; close() and the destructor cope
 * without one. Closing silences the events first and leaves the shutdown itself to
 * scheduleTeardown_, with closing_ recording that it has begun.
 */
#include "peer_connection.hpp"

#include "data_channel_core.hpp"
#include "engine_options.hpp"
#include "peer_connection_configuration.hpp"
#include "webrtc_session.hpp"

#include <QPromise>
#include <QThread>

#include <algorithm>
#include <utility>

namespace lumaris::webrtc {
namespace {

// Lets close() hand out a finished future when there is no session to take down.
QFuture<void> readyVoid() {
    QPromise<void> promise;
    promise.start();
    promise.finish();
    return promise.future();
}

}  // namespace

class PeerConnection::Events : public SessionEvents {
public:
    explicit Events(PeerConnection& owner) : owner_(owner) {}

    // The new state is stored before the signal goes out, so a slot that asks connectionState()
    // already sees it. A repeated state is swallowed: after New, the reports Connecting and
    // Connecting emit once. The two handlers below work the same way.
    void connectionState(PeerConnectionState state) override {
        if (std::exchange(owner_.connectionState_, state) != state) Q_EMIT owner_.connectionStateChanged(state);
    }
    void iceConnectionState(IceConnectionState state) override {
        if (std::exchange(owner_.iceConnectionState_, state) != state) Q_EMIT owner_.iceConnectionStateChanged(state);
    }
    void iceGatheringState(IceGatheringState state) override {
        if (std::exchange(owner_.iceGatheringState_, state) != state) Q_EMIT owner_.iceGatheringStateChanged(state);
    }
    void iceCandidate(IceCandidate candidate) override { Q_EMIT owner_.iceCandidate(candidate); }
    void dataChannel(std::shared_ptr<DataChannelCore> channel) override {
        Q_EMIT owner_.dataChannelReceived(channel->makeChannel());
    }
    void remoteTrack(std::shared_ptr<RemoteTrack> track, std::vector<std::string> streamIds) override {
        owner_.handleRemoteTrack(std::move(track), streamIds);
    }

private:
    PeerConnection& owner_;
};

PeerConnection::PeerConnection(std::function<void(std::function<void()>)> scheduleTeardown)
    : scheduleTeardown_(std::move(scheduleTeardown)), events_(std::make_unique<Events>(*this)) {}

// A connection whose start() failed also ends here, and close() then finds no session. The future
// is not waited for; the scheduled work holds its own reference to the session.
PeerConnection::~PeerConnection() {
    if (!closing_) close();
}

// On failure session_ stays null and the session's error is passed on. The session gets raw
// pointers to this object and to events_, which the constructor has already made.
VoidResult PeerConnection::start(const IceSettings& settings, const EngineOptions& options,
                                 StunServerMemory& stunServers) {
    auto session = WebRtcSession::create(settings, options, stunServers, this, events_.get());
    if (!session) return std::unexpected(session.error());
    session_ = std::move(*session);
    return {};
}

void PeerConnection::prepareToReceiveVideo() {
    session_->prepareVideoDecoders();
}

QFuture<DescriptionResult> PeerConnection::createOffer() {
    Q_ASSERT(QThread::currentThread() == thread());
    return session_->createDescription(SdpType::Offer);
}

QFuture<DescriptionResult> PeerConnection::createAnswer() {
    Q_ASSERT(QThread::currentThread() == thread());
    return session_->createDescription(SdpType::Answer);
}

QFuture<VoidResult> PeerConnection::setLocalDescription(const SessionDescription& description) {
    Q_ASSERT(QThread::currentThread() == thread());
    return session_->setDescription(true, description);
}

QFuture<VoidResult> PeerConnection::setRemoteDescription(const SessionDescription& description) {
    Q_ASSERT(QThread::currentThread() == thread());
    return session_->setDescription(false, description);
}

VoidResult PeerConnection::addIceCandidate(const IceCandidate& candidate) {
    Q_ASSERT(QThread::currentThread() == thread());
    return session_->addIceCandidate(candidate);
}

std::expected<std::shared_ptr<DataChannel>, Error> PeerConnection::createDataChannel(const std::string& label,
                                                                                     const DataChannelInit& init) {
    Q_ASSERT(QThread::currentThread() == thread());
    auto core = session_->createDataChannel(label, init);
    if (!core) return std::unexpected(core.error());
    return (*core)->makeChannel();
}

std::expected<std::shared_ptr<RtpSender>, Error> PeerConnection::addTrack(std::shared_ptr<MediaStreamTrack> track,
                                                                          const std::vector<std::string>& streamIds) {
    Q_ASSERT(QThread::currentThread() == thread());
    if (!track || track->isRemote() || track->readyState() == TrackState::Ended) {
        return std::unexpected(Error{ErrorCode::InvalidTrack, "a live local track is needed"});
    }
    // Nothing here takes a sender out of senders_, so a track that was added once is refused from
    // then on.
    if (std::ranges::any_of(senders_, [&](const auto& sender) { return sender->track() == track; })) {
        return std::unexpected(Error{ErrorCode::InvalidTrack, "the track is already sent"});
    }
    // Only the first stream id is passed on. An empty list becomes "-", as front() must not be
    // called on an empty vector.
    auto chain = session_->addSendChain(track, streamIds.empty() ? std::string("-") : streamIds.front());
    if (!chain) return std::unexpected(chain.error());
    auto sender = std::make_shared<RtpSender>(std::move(*chain), session_->closedFlag());
    senders_.push_back(sender);
    return sender;
}

QFuture<StatsResult> PeerConnection::getStats() {
    Q_ASSERT(QThread::currentThread() == thread());
    return session_->getStats();
}

// Repeated calls return the same future, so the teardown is scheduled only once.
QFuture<void> PeerConnection::close() {
    Q_ASSERT(QThread::currentThread() == thread());
    if (closing_) return *closing_;
    if (!session_) {
        closing_ = readyVoid();
        return *closing_;
    }
    // Events stop before anything changes. The closed states are then written directly, so they
    // show in the getters without a signal.
    session_->stopEvents();
    connectionState_ = PeerConnectionState::Closed;
    iceConnectionState_ = IceConnectionState::Closed;
    for (const auto& track : remoteTracks_) track->stop();

    // Shared because std::function needs a copyable callable, while a QPromise can only be moved.
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    closing_ = promise->future();
    // Captures the session and the promise but not this, since the connection may be destroyed
    // before the work runs. The promise finishes only after shutDown() has returned.
    scheduleTeardown_([session = session_, promise] {
        session->shutDown();
        promise->finish();
    });
    return *closing_;
}

// Streams are matched by id across tracks. With "a" already known, a track with the ids "a" and
// "b" joins the existing "a" and a new "b"; the event lists both, but streamAdded goes out for "b"
// only.
void PeerConnection::handleRemoteTrack(std::shared_ptr<MediaStreamTrack> track,
                                       const std::vector<std::string>& streamIds) {
    remoteTracks_.push_back(track);
    TrackEvent event{track, {}};
    std::vector<std::shared_ptr<MediaStream>> added;
    for (const std::string& id : streamIds) {
        auto found = std::ranges::find_if(remoteStreams_, [&](const auto& stream) { return stream->id() == id; });
        std::shared_ptr<MediaStream> stream;
        if (found != remoteStreams_.end()) {
            stream = *found;
        } else {
            stream = std::make_shared<MediaStream>(id);
            remoteStreams_.push_back(stream);
            added.push_back(stream);
        }
        stream->addTrack(track);
        event.streams.push_back(stream);
    }
    // Signals wait until the loop is done, so slots see streams that already hold the track.
    Q_EMIT trackReceived(event);
    for (const auto& stream : added) Q_EMIT streamAdded(stream);
}

}  // namespace lumaris::webrtc
