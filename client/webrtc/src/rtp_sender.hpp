#pragma once

#include "media_stream_track.hpp"
#include "rtp_parameters.hpp"
#include "webrtc_error.hpp"

#include <atomic>
#include <memory>

namespace lumaris::webrtc {

class SendChain;

// Sends one local track on a peer connection. Owner thread.
class RtpSender {
public:
    RtpSender(std::shared_ptr<SendChain> chain, std::shared_ptr<const std::atomic<bool>> closed);
    ~RtpSender();

    std::shared_ptr<MediaStreamTrack> track() const;
    // A track of the same kind, or none to send nothing.
    VoidResult replaceTrack(std::shared_ptr<MediaStreamTrack> track);

    RtpParameters parameters() const { return parameters_; }
    // The maximum bitrate goes to the encoder, the maximum frame rate to a rate limiter and
    // the scale-down factor to a scaler in front of the encoder.
    VoidResult setParameters(const RtpParameters& parameters);

private:
    std::shared_ptr<SendChain> chain_;
    std::shared_ptr<const std::atomic<bool>> closed_;
    RtpParameters parameters_;
};

}  // namespace lumaris::webrtc
