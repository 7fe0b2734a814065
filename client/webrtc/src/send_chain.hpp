#pragma once

// The elements that turn a local track's raw media into RTP for webrtcbin: an appsrc fed by
// the track's source, the encoder with its rate and size controls, and the payloader, in
// one bin with a ghost "src" pad. Internal.

#include "gst_ref.hpp"
#include "media_kind.hpp"
#include "media_stream_track.hpp"
#include "rtp_parameters.hpp"
#include "track_source_consumers.hpp"
#include "webrtc_error.hpp"

#include <expected>
#include <memory>
#include <mutex>

namespace lumaris::webrtc {

class SendChain : public BufferConsumer {
public:
    static std::expected<std::unique_ptr<SendChain>, Error> create(MediaKind kind);
    ~SendChain() override;

    MediaKind kind() const { return kind_; }
    GstElement* bin() const { return bin_.get(); }
    // Fixed RTP caps of the payloader output: the transceiver's codec preference.
    gst::CapsRef rtpCaps() const;

    // Owner thread. Detaches from the previous track's source before attaching, so no
    // buffer of the old track follows one of the new; a null track sends nothing.
    void setTrack(std::shared_ptr<MediaStreamTrack> track);
    std::shared_ptr<MediaStreamTrack> track() const;

    VoidResult apply(const EncodingTargets& targets);
    int defaultBitrateKbps() const;

    void consume(GstBuffer* buffer, GstCaps* caps) override;

private:
    struct Elements;

    SendChain(MediaKind kind, std::unique_ptr<Elements> elements);
    static GstPadProbeReturn onSourceCaps(GstPad* pad, GstPadProbeInfo* info, gpointer data);
    void updateScaledSize();
    TrackSourceConsumers* consumersOf(const std::shared_ptr<MediaStreamTrack>& track) const;

    const MediaKind kind_;
    std::unique_ptr<Elements> elements_;
    gst::Ref<GstElement> bin_;

    mutable std::mutex trackMutex_;
    std::shared_ptr<MediaStreamTrack> track_;

    std::mutex scaleMutex_;
    double scaleDownBy_ = 1.0;
    int sourceWidth_ = 0;
    int sourceHeight_ = 0;
};

}  // namespace lumaris::webrtc
