/*
 * Checks requests from the owner and passes them to the send chain, which holds the track; the
 * sender itself keeps only the parameters last applied and a closed flag shared with others.
 */
#include "rtp_sender.hpp"

#include "send_chain.hpp"

namespace lumaris::webrtc {

RtpSender::RtpSender(std::shared_ptr<SendChain> chain, std::shared_ptr<const std::atomic<bool>> closed)
    : chain_(std::move(chain)), closed_(std::move(closed)), parameters_{{RtpEncodingParameters{}}, {}} {}

RtpSender::~RtpSender() = default;

std::shared_ptr<MediaStreamTrack> RtpSender::track() const {
    return chain_->track();
}

VoidResult RtpSender::replaceTrack(std::shared_ptr<MediaStreamTrack> track) {
    if (closed_->load()) return std::unexpected(Error{ErrorCode::Closed, {}});
    // A null track skips both track checks and reaches the chain as no track.
    if (track && track->kind() != chain_->kind()) {
        return std::unexpected(Error{ErrorCode::InvalidTrack, "the new track is of another kind"});
    }
    if (track && track->isRemote()) return std::unexpected(Error{ErrorCode::InvalidTrack, "a remote track"});
    chain_->setTrack(std::move(track));
    return {};
}

VoidResult RtpSender::setParameters(const RtpParameters& parameters) {
    if (closed_->load()) return std::unexpected(Error{ErrorCode::Closed, {}});
    // Validation comes first, so bad parameters never touch the chain.
    auto targets = encodingTargets(parameters, chain_->defaultBitrateKbps());
    if (!targets) return std::unexpected(targets.error());
    if (auto applied = chain_->apply(*targets); !applied) return applied;
    // Stored only after the chain accepted them, so parameters() goes on reporting the previous
    // ones after a failure.
    parameters_ = parameters;
    return {};
}

}  // namespace lumaris::webrtc
