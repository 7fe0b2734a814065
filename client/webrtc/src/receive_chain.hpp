#pragma once

// Decodes one media stream that webrtcbin received: depayloader, parser and decoder found
// in the registry for the stream's codec, then an appsink that hands frames (or samples)
// to the remote track. Probes on the decoder count received and decoded frames. Internal.

#include "gst_ref.hpp"
#include "prepared_video_decoders.hpp"
#include "receive_codecs.hpp"
#include "remote_track.hpp"
#include "webrtc_error.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace lumaris::webrtc {

class ReceiveChain {
public:
    // Builds the chain inside `pipeline` and links webrtcbin's source pad to it, with the
    // elements `prepared` made for the codec when it has them; called on the streaming thread
    // that announced the pad.
    static std::expected<std::shared_ptr<ReceiveChain>, Error> attach(GstElement* pipeline, GstPad* pad,
                                                                      std::string trackId,
                                                                      const std::string& audioOutput,
                                                                      PreparedVideoDecoders* prepared = nullptr);

    const std::shared_ptr<RemoteTrack>& track() const { return track_; }
    std::optional<std::uint32_t> ssrc() const { return ssrc_; }
    const ReceiveCodec& codec() const { return *codec_; }

private:
    ReceiveChain(std::shared_ptr<RemoteTrack> track, const ReceiveCodec* codec, std::optional<std::uint32_t> ssrc)
        : track_(std::move(track)), codec_(codec), ssrc_(ssrc) {}

    std::shared_ptr<RemoteTrack> track_;
    const ReceiveCodec* codec_;
    std::optional<std::uint32_t> ssrc_;
};

}  // namespace lumaris::webrtc
