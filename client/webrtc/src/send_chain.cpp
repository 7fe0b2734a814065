/*
 * Builds a GStreamer bin that encodes a track's raw buffers to H.264 or Opus and packs them as
 * RTP. The factory function makes and configures the elements, and the constructor links them in
 * list order. Setting a track registers the chain with the track's source, whose buffers then
 * reach the appsrc through consume(). The video size depends on both the requested scale and the
 * source's size, which arrive on different threads, so both are kept under scaleMutex_. The track
 * pointer has a mutex of its own.
 */
#include "send_chain.hpp"

#include "audio_track_source.hpp"
#include "encoder_element.hpp"
#include "video_encoder_factory.hpp"

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

namespace lumaris::webrtc {
namespace {

// Each payload type is used twice, in the payloader's "pt" and in the RTP caps behind it, and the
// two must agree. Both lie in the dynamic range, 96 to 127.
constexpr int kVideoPayloadType = 96;
constexpr int kAudioPayloadType = 97;
// Without a maximum from the application the encoder aims here (kbit/s).
constexpr int kDefaultVideoBitrateKbps = 4000;
constexpr int kDefaultAudioBitrateKbps = 64;
// These limits are in bit/s, unlike the defaults above.
constexpr int kOpusMinBitrate = 4000;
constexpr int kOpusMaxBitrate = 650000;
// The encoder's place in the finished video list, after appsrc, videorate, videoscale and the size
// capsfilter (0 to 3).
constexpr std::size_t kVideoEncoderIndex = 4;

// Rounds to the nearest even number, since 4:2:0 video subsamples its chroma by two each way:
// 853.3 gives 427 * 2 = 854, and 0.4 gives 2 through the lower bound.
int evenAtLeastTwo(double value) {
    return std::max(2, static_cast<int>(std::lround(value / 2.0)) * 2);
}

}  // namespace

// The list holds the references; the plain pointers below point to elements in it and are valid
// only as long as it is. The rate and size pointers stay null for audio.
struct SendChain::Elements {
    // Video: appsrc ! videorate ! videoscale ! capsfilter ! encoder ! capsfilter ! rtph264pay ! capsfilter
    // Audio: appsrc ! audioconvert ! audioresample ! opusenc ! rtpopuspay ! capsfilter
    std::vector<gst::Ref<GstElement>> ordered;
    GstElement* appsrc = nullptr;
    GstElement* rate = nullptr;
    GstElement* sizeFilter = nullptr;
    GstElement* encoder = nullptr;
    guint ssrc = 0;
    // The size last set on the size filter, 0 before the first; guarded by scaleMutex_.
    int lastWidth = 0;
    int lastHeight = 0;
};

namespace {

struct ElementSpec {
    const char* factory;
    const char* properties;  // "name=value" pairs understood by gst_util_set_object_arg
};

// Makes the elements in list order and stops at the first factory that is missing, naming it in
// the error. Properties are split at spaces, so a value can't contain one; an empty string sets
// nothing.
std::expected<std::vector<gst::Ref<GstElement>>, Error> makeElements(std::span<const ElementSpec> specs) {
    std::vector<gst::Ref<GstElement>> elements;
    for (const ElementSpec& spec : specs) {
        auto element = gst::makeElement(spec.factory);
        if (!element) return std::unexpected(Error{ErrorCode::MissingElement, spec.factory});
        gchar** pairs = g_strsplit(spec.properties, " ", -1);
        for (gchar** pair = pairs; *pair != nullptr; ++pair) {
            // Splits at the first "=" only, so a value may contain further ones.
            gchar** keyValue = g_strsplit(*pair, "=", 2);
            if (keyValue[0] != nullptr && keyValue[1] != nullptr) {
                // Converts the text to the property's own type, which is why enum values can be
                // given by name.
                gst_util_set_object_arg(G_OBJECT(element.get()), keyValue[0], keyValue[1]);
            }
            g_strfreev(keyValue);
        }
        g_strfreev(pairs);
        elements.push_back(std::move(element));
    }
    return elements;
}

// The SSRC is fixed up front: webrtcbin names the stream of an SSRC it knows in the SDP
// ("a=ssrc:<ssrc> msid:<stream> <track>"), which is how the peer learns the stream id.
gst::CapsRef makeRtpCaps(MediaKind kind, guint ssrc) {
    if (kind == MediaKind::Video) {
        return gst::CapsRef(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                                G_TYPE_STRING, "H264", "payload", G_TYPE_INT, kVideoPayloadType,
                                                "clock-rate", G_TYPE_INT, 90000, "packetization-mode", G_TYPE_STRING,
                                                "1", "ssrc", G_TYPE_UINT, ssrc, nullptr));
    }
    return gst::CapsRef(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name",
                                            G_TYPE_STRING, "OPUS", "payload", G_TYPE_INT, kAudioPayloadType,
                                            "clock-rate", G_TYPE_INT, 48000, "ssrc", G_TYPE_UINT, ssrc, nullptr));
}

}  // namespace

std::expected<std::unique_ptr<SendChain>, Error> SendChain::create(MediaKind kind) {
    // The encoder is absent because it is picked at run time and inserted below. The appsrc holds
    // two frames and drops the oldest when full, so a slow encoder costs frames instead of growing
    // delay. A config-interval of -1 repeats the parameter sets with every IDR frame, so a
    // receiver can start decoding at any of them.
    static const std::array kVideo = {
        ElementSpec{"appsrc", "is-live=true do-timestamp=true format=time max-buffers=2 leaky-type=downstream"},
        ElementSpec{"videorate", "drop-only=true"},
        ElementSpec{"videoscale", "add-borders=false"},
        ElementSpec{"capsfilter", ""},
        ElementSpec{"capsfilter", ""},
        ElementSpec{"rtph264pay", "config-interval=-1 aggregate-mode=zero-latency"},
        ElementSpec{"capsfilter", ""},
    };
    static const std::array kAudio = {
        ElementSpec{"appsrc", "is-live=true do-timestamp=true format=time max-buffers=8 leaky-type=downstream"},
        ElementSpec{"audioconvert", ""},
        ElementSpec{"audioresample", ""},
        ElementSpec{"opusenc", ""},
        ElementSpec{"rtpopuspay", ""},
        ElementSpec{"capsfilter", ""},
    };

    auto made = kind == MediaKind::Video ? makeElements(kVideo) : makeElements(kAudio);
    if (!made) return std::unexpected(made.error());
    if (kind == MediaKind::Video) {
        auto encoder =
            makeEncoderElement(VideoEncoderFactory::createEncoder({kH264CodecName}), kDefaultVideoBitrateKbps);
        if (!encoder) return std::unexpected(Error{ErrorCode::MissingElement, "H.264 encoder"});
        // From here the positions are 4 encoder, 5 H.264 capsfilter, 6 payloader and 7 RTP
        // capsfilter; the fixed indices below rely on this insertion having happened.
        made->insert(made->begin() + kVideoEncoderIndex, std::move(encoder));
    }
    auto elements = std::make_unique<Elements>();
    elements->ordered = std::move(*made);
    const auto& ordered = elements->ordered;
    elements->appsrc = ordered.front().get();
    elements->ssrc = g_random_int();
    if (kind == MediaKind::Video) {
        elements->rate = ordered[1].get();
        elements->sizeFilter = ordered[3].get();
        elements->encoder = ordered[kVideoEncoderIndex].get();
        // Holds the encoder to the constrained baseline profile, with one whole access unit per
        // buffer.
        gst::CapsRef h264(gst_caps_from_string(
            "video/x-h264, profile=(string)constrained-baseline, stream-format=(string)byte-stream, "
            "alignment=(string)au"));
        g_object_set(ordered[5].get(), "caps", h264.get(), nullptr);
        g_object_set(ordered[6].get(), "pt", static_cast<guint>(kVideoPayloadType), "ssrc", elements->ssrc, nullptr);
    } else {
        elements->encoder = ordered[3].get();
        // opusenc takes bit/s, so 64 becomes 64000.
        g_object_set(elements->encoder, "bitrate", kDefaultAudioBitrateKbps * 1000, nullptr);
        g_object_set(ordered[4].get(), "pt", static_cast<guint>(kAudioPayloadType), "ssrc", elements->ssrc, nullptr);
    }
    const gst::CapsRef rtp = makeRtpCaps(kind, elements->ssrc);
    // The same function and SSRC serve rtpCaps(), so what the chain sends matches what it reports
    // as its codec preference.
    g_object_set(ordered.back().get(), "caps", rtp.get(), nullptr);

    // The constructor is private, which rules out std::make_unique.
    return std::unique_ptr<SendChain>(new SendChain(kind, std::move(elements)));
}

SendChain::SendChain(MediaKind kind, std::unique_ptr<Elements> elements)
    : kind_(kind), elements_(std::move(elements)), bin_(gst::retain(gst_bin_new(nullptr))) {
    GstElement* previous = nullptr;
    for (const auto& element : elements_->ordered) {
        gst_bin_add(GST_BIN(bin_.get()), element.get());
        if (previous != nullptr) gst_element_link(previous, element.get());
        previous = element.get();
    }
    // After the loop `previous` is the RTP capsfilter, whose output becomes the bin's own source
    // pad.
    gst::Ref<GstPad> last(gst_element_get_static_pad(previous, "src"));
    gst_element_add_pad(bin_.get(), gst_ghost_pad_new("src", last.get()));

    // The probe sits ahead of the scaler, so it sees the source's size and not the scaled one. It
    // carries a bare `this`, so the chain must outlive the data flow through its bin.
    if (kind_ == MediaKind::Video) {
        gst::Ref<GstPad> rateSink(gst_element_get_static_pad(elements_->rate, "sink"));
        gst_pad_add_probe(rateSink.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &SendChain::onSourceCaps, this, nullptr);
    }
}

// The source was given a bare pointer to this chain, so it must be taken off the list before the
// members are destroyed.
SendChain::~SendChain() {
    setTrack(nullptr);
}

gst::CapsRef SendChain::rtpCaps() const {
    return makeRtpCaps(kind_, elements_->ssrc);
}

int SendChain::defaultBitrateKbps() const {
    return kind_ == MediaKind::Video ? kDefaultVideoBitrateKbps : kDefaultAudioBitrateKbps;
}

// Null for a null track and for a track with neither kind of source; setTrack then registers
// nowhere.
TrackSourceConsumers* SendChain::consumersOf(const std::shared_ptr<MediaStreamTrack>& track) const {
    if (!track) return nullptr;
    if (track->videoSource()) return &track->videoSource()->consumers();
    if (track->audioSource()) return &track->audioSource()->consumers();
    return nullptr;
}

void SendChain::setTrack(std::shared_ptr<MediaStreamTrack> track) {
    if (auto* consumers = consumersOf(this->track())) consumers->remove(this);
    // Looked up before the move below empties `track`.
    auto* consumers = consumersOf(track);
    {
        // The lock covers just the swap, because consume() takes the same mutex through track().
        // The new track is stored before the chain is registered, so its first buffer is already
        // judged by the new track's state.
        std::lock_guard lock(trackMutex_);
        track_ = std::move(track);
    }
    if (consumers != nullptr) consumers->add(this);
}

// Hands out a shared copy, so consume() can finish a buffer with its track alive even if setTrack
// replaces it meanwhile.
std::shared_ptr<MediaStreamTrack> SendChain::track() const {
    std::lock_guard lock(trackMutex_);
    return track_;
}

VoidResult SendChain::apply(const EncodingTargets& targets) {
    if (kind_ == MediaKind::Audio) {
        // Converts kbit/s to bit/s within the limits: 2 becomes 2000 and is raised to 4000, 1000
        // is lowered to 650000. Audio ignores the frame rate and scale targets.
        const int bitrate = std::clamp(targets.bitrateKbps * 1000, kOpusMinBitrate, kOpusMaxBitrate);
        g_object_set(elements_->encoder, "bitrate", bitrate, nullptr);
        return {};
    }
    setEncoderElementBitrate(elements_->encoder, targets.bitrateKbps);
    // Without a limit the largest int is written, which also lifts a limit set by an earlier call.
    g_object_set(elements_->rate, "max-rate", targets.maxFramerate.value_or(std::numeric_limits<int>::max()), nullptr);
    std::lock_guard lock(scaleMutex_);
    // The factor is kept even when the source size is still unknown; onSourceCaps applies it once
    // the size arrives.
    scaleDownBy_ = targets.scaleDownBy;
    updateScaledSize();
    return {};
}

// Runs for each downstream event entering videorate and lets all of them pass; it only reads the
// size out of caps events. The parsed caps belong to the event and are not released here.
GstPadProbeReturn SendChain::onSourceCaps(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    int width = 0;
    int height = 0;
    if (gst_structure_get_int(structure, "width", &width) && gst_structure_get_int(structure, "height", &height)) {
        auto& chain = *static_cast<SendChain*>(data);
        std::lock_guard lock(chain.scaleMutex_);
        chain.sourceWidth_ = width;
        chain.sourceHeight_ = height;
        chain.updateScaledSize();
    }
    return GST_PAD_PROBE_OK;
}

// Called with scaleMutex_ held, from the owner thread or the source's streaming thread.
void SendChain::updateScaledSize() {
    // No caps have come through yet, so there is nothing to scale.
    if (sourceWidth_ <= 0 || sourceHeight_ <= 0) return;
    // Each side is rounded by itself: 1280x720 scaled down by 3 gives 426x240. The slight change
    // of shape is stretched over, as videoscale is told to add no borders.
    const int width = evenAtLeastTwo(sourceWidth_ / scaleDownBy_);
    const int height = evenAtLeastTwo(sourceHeight_ / scaleDownBy_);
    // Setting equal caps again would only cause a needless renegotiation.
    if (width == elements_->lastWidth && height == elements_->lastHeight) return;
    elements_->lastWidth = width;
    elements_->lastHeight = height;
    // Square pixels are demanded so that the scaler can't make up for a new size by changing the
    // pixel shape.
    gst::CapsRef caps(gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, width, "height", G_TYPE_INT, height,
                                          "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr));
    g_object_set(elements_->sizeFilter, "caps", caps.get(), nullptr);
}

// Takes one buffer from the track's source. Nothing is sent without a track or after it has ended;
// a disabled video track also sends nothing, while a disabled audio track sends silence.
void SendChain::consume(GstBuffer* buffer, GstCaps* caps) {
    const auto current = track();
    if (!current || current->readyState() == TrackState::Ended) return;
    if (kind_ == MediaKind::Video && !current->enabled()) return;

    gst::BufferRef silence;
    if (kind_ == MediaKind::Audio && !current->enabled()) {
        // The silent buffer has the same byte size, hence the same duration, so the audio stream
        // runs on without a gap. It needs no timestamp, as the appsrc stamps buffers itself.
        const gsize size = gst_buffer_get_size(buffer);
        silence.reset(gst_buffer_new_allocate(nullptr, size, nullptr));
        gst_buffer_memset(silence.get(), 0, 0, size);
    }
    gst::SampleRef sample(gst_sample_new(silence ? silence.get() : buffer, caps, nullptr, nullptr));
    // The sample's caps travel with it: when they change, the appsrc emits the caps event that
    // onSourceCaps waits for. The push does not take over our reference to the sample.
    gst_app_src_push_sample(GST_APP_SRC(elements_->appsrc), sample.get());
}

}  // namespace lumaris::webrtc
