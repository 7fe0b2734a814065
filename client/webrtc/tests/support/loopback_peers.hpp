#pragma once

#include "peer_connection.hpp"
#include "peer_connection_factory.hpp"

#include <cstddef>
#include <memory>
#include <optional>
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
    // From the next negotiation on, the offerer sends messages of up to `bytes` whatever the
    // answerer announces, as a peer that ignores the limit would: the descriptions it applies say
    // so, those the answerer applies are left as they were made.
    void ignoreAnnouncedMessageSize(std::size_t bytes) { offererMessageSize_ = bytes; }
    // The answerer's last answer, as it made it.
    const std::string& answerSdp() const { return answerSdp_; }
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
    std::optional<std::size_t> offererMessageSize_;
    std::string answerSdp_;
};

PeerConnectionConfiguration loopbackConfiguration();

}  // namespace lumaris::webrtc::testing
