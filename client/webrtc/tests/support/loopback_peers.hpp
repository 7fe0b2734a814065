#pragma once

#include "peer_connection.hpp"
#include "peer_connection_factory.hpp"

#include <memory>
#include <string>
#include <vector>

namespace lumaris::webrtc::testing {

// Two peer connections of one process that reach each other over 127.0.0.1, with their
// ICE candidates trickled across as the signaling service would, held back until the
// receiving side has its remote description.
class LoopbackPeers {
public:
    explicit LoopbackPeers(PeerConnectionFactory& factory, PeerConnectionConfiguration offererConfiguration = {},
                           PeerConnectionConfiguration answererConfiguration = {});
    ~LoopbackPeers();

    PeerConnection& offerer() { return *offerer_; }
    PeerConnection& answerer() { return *answerer_; }

    // Offer, answer and both descriptions; answers the first error met, or nothing.
    std::optional<Error> negotiate();
    // The offerer's data channel `label` and the answerer's end of it, once negotiated and both
    // open; none (with the reason in `error`) otherwise. Called before `negotiate`, in its stead.
    struct ChannelPair {
        std::shared_ptr<DataChannel> offerer;
        std::shared_ptr<DataChannel> answerer;
    };
    std::optional<ChannelPair> negotiateChannel(const std::string& label, std::string* error = nullptr);
    bool waitConnected();
    // Trickled candidates that addIceCandidate refused.
    int refusedCandidates() const;

    // Gives up the offerer (closing it) and hands the future of its close.
    QFuture<void> closeOfferer();

private:
    struct Side;
    std::optional<Error> apply(Side& side, const SessionDescription& description, bool local);

    std::unique_ptr<PeerConnection> offerer_;
    std::unique_ptr<PeerConnection> answerer_;
    std::unique_ptr<Side> offererSide_;
    std::unique_ptr<Side> answererSide_;
};

PeerConnectionConfiguration loopbackConfiguration();

}  // namespace lumaris::webrtc::testing
