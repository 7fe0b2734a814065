/*
 * Joins two peer connections within one process by handing descriptions and ICE candidates
 * straight from one to the other. Each direction has a Side that queues candidates until that
 * peer's remote description is applied, then passes them on at once. Negotiation waits for each
 * future by turning the Qt event loop, so signals such as new candidates are handled in the middle
 * of these calls. Failures come back as values, except in the constructor, which throws.
 */
#include "loopback_peers.hpp"

#include "event_wait.hpp"
#include "sdp_message_size.hpp"

#include <stdexcept>

namespace lumaris::webrtc::testing {

// What one peer needs as a receiver. The pointer does not own the peer, and remoteApplied stays
// true once set, so candidates of a later negotiation are not held back.
struct LoopbackPeers::Side {
    PeerConnection* self = nullptr;
    bool remoteApplied = false;
    std::vector<IceCandidate> pending;  // candidates for this side, waiting for its remote description
    int refused = 0;

    void deliver(const IceCandidate& candidate) {
        if (!remoteApplied) {
            pending.push_back(candidate);
            return;
        }
        // A refusal is counted and not reported here; refusedCandidates adds up both directions.
        if (!self->addIceCandidate(candidate)) ++refused;
    }

    void flush() {
        // Must come before the loop: with the flag still false, deliver would put each candidate
        // back into the queue. The exchange empties the queue, so a flush after a second
        // negotiation repeats nothing.
        remoteApplied = true;
        for (const IceCandidate& candidate : std::exchange(pending, {})) deliver(candidate);
    }
};

PeerConnectionConfiguration loopbackConfiguration() {
    PeerConnectionConfiguration configuration;
    configuration.localAddresses = {"127.0.0.1"};
    return configuration;
}

LoopbackPeers::LoopbackPeers(PeerConnectionFactory& factory, PeerConnectionConfiguration offererConfiguration,
                             PeerConnectionConfiguration answererConfiguration)
    : offererSide_(std::make_unique<Side>()), answererSide_(std::make_unique<Side>()) {
    for (auto* configuration : {&offererConfiguration, &answererConfiguration}) {
        if (configuration->localAddresses.empty()) configuration->localAddresses = {"127.0.0.1"};
    }
    auto offerer = factory.createPeerConnection(offererConfiguration);
    auto answerer = factory.createPeerConnection(answererConfiguration);
    if (!offerer || !answerer) throw std::runtime_error("peer connections could not be created");
    offerer_ = std::move(*offerer);
    answerer_ = std::move(*answerer);
    offererSide_->self = offerer_.get();
    answererSide_->self = answerer_.get();
    // The receiving peer is the context object, so the connection ends with it. After
    // closeOfferer, late candidates from the answerer therefore no longer reach a Side whose
    // pointer is null.
    QObject::connect(offerer_.get(), &PeerConnection::iceCandidate, answerer_.get(),
                     [this](const IceCandidate& candidate) { answererSide_->deliver(candidate); });
    QObject::connect(answerer_.get(), &PeerConnection::iceCandidate, offerer_.get(),
                     [this](const IceCandidate& candidate) { offererSide_->deliver(candidate); });
}

LoopbackPeers::~LoopbackPeers() {
    // Both closes are started before either is awaited, so they can overlap. The offerer is null
    // here if closeOfferer was called.
    std::vector<QFuture<void>> closing;
    for (auto* connection : {offerer_.get(), answerer_.get()}) {
        if (connection != nullptr) closing.push_back(connection->close());
    }
    for (auto& future : closing) await(future);
}

std::optional<Error> LoopbackPeers::apply(Side& side, const SessionDescription& description, bool local) {
    auto future = local ? side.self->setLocalDescription(description) : side.self->setRemoteDescription(description);
    auto result = await(future);
    // Two layers of failure: an empty optional means that the future did not finish in time, an
    // empty result inside it that the peer reported an error.
    if (!result) return Error{ErrorCode::NegotiationFailed, "timed out"};
    if (!*result) return result->error();
    // Candidates wait for the remote description alone, so applying a local one releases nothing.
    if (!local) side.flush();
    return std::nullopt;
}

std::optional<LoopbackPeers::ChannelPair> LoopbackPeers::negotiateChannel(const std::string& label,
                                                                          std::string* error) {
    const auto fail = [error](std::string reason) -> std::optional<ChannelPair> {
        if (error != nullptr) *error = std::move(reason);
        return std::nullopt;
    };
    // The channel has to exist before the offer is made, so that the offer includes a data
    // section.
    auto created = offerer_->createDataChannel(label, {});
    if (!created) return fail(created.error().message());
    ChannelPair pair{.offerer = *created, .answerer = nullptr};
    // Connected before negotiating, because the event loop turns during negotiate and the answerer
    // may announce the channel then.
    const auto connection =
        QObject::connect(answerer_.get(), &PeerConnection::dataChannelReceived,
                         [&pair](std::shared_ptr<DataChannel> channel) { pair.answerer = std::move(channel); });
    const auto negotiated = negotiate();
    // Here negotiated holds the error, if there was one; in that case the wait is skipped.
    const bool open = !negotiated && waitUntil([&pair] {
        return pair.answerer && pair.answerer->state() == DataChannelState::Open &&
               pair.offerer->state() == DataChannelState::Open;
    });
    // The slot writes into the local pair, so it must be disconnected before the function returns.
    QObject::disconnect(connection);
    if (negotiated) return fail(negotiated->message());
    if (!open) return fail("the data channel " + label + " did not open on both sides");
    return pair;
}

std::optional<Error> LoopbackPeers::negotiate() {
    auto offer = await(offerer_->createOffer());
    if (!offer) return Error{ErrorCode::NegotiationFailed, "no offer in time"};
    if (!*offer) return offer->error();
    // Takes its description by value and changes that copy, so the answerer still gets the offer
    // as it was made.
    const auto atOfferer = [this](SessionDescription description) {
        if (offererMessageSize_) description.sdp = withMaxMessageSize(description.sdp, *offererMessageSize_);
        return description;
    };
    // Applying the offer locally can start candidate gathering before the answerer knows the
    // offer. Its Side keeps such candidates until the next step has succeeded.
    if (auto error = apply(*offererSide_, atOfferer(**offer), true)) return error;
    if (auto error = apply(*answererSide_, **offer, false)) return error;
    auto answer = await(answerer_->createAnswer());
    if (!answer) return Error{ErrorCode::NegotiationFailed, "no answer in time"};
    if (!*answer) return answer->error();
    answerSdp_ = (*answer)->sdp;
    if (auto error = apply(*answererSide_, **answer, true)) return error;
    return apply(*offererSide_, atOfferer(**answer), false);
}

bool LoopbackPeers::waitConnected() {
    return waitUntil([this] {
        return offerer_->connectionState() == PeerConnectionState::Connected &&
               answerer_->connectionState() == PeerConnectionState::Connected;
    });
}

int LoopbackPeers::refusedCandidates() const {
    return offererSide_->refused + answererSide_->refused;
}

// The future is taken before the peer is destroyed and outlives it here. Afterwards offerer(),
// negotiate and waitConnected must not be called, since they dereference the offerer.
QFuture<void> LoopbackPeers::closeOfferer() {
    QFuture<void> closing = offerer_->close();
    offerer_.reset();
    offererSide_->self = nullptr;
    return closing;
}

}  // namespace lumaris::webrtc::testing
