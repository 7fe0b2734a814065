/*
 * Builds the part of the pipeline that turns one received stream into calls on a RemoteTrack.
 * attach() finds the codec from the pad's caps, takes prepared decoding elements or makes them,
 * ends them in an appsink and wraps everything in a bin linked to the pad. From then on
 * GStreamer's streaming threads run the sample callbacks and pad probes, each holding its own
 * shared reference to the track. If no chain can be built, the pad is given a fakesink and the
 * caller gets an error.
 */
#include "receive_chain.hpp"

#include "gst_signal.hpp"
#include "video_frame_mapping.hpp"
#include "webrtc_log.hpp"

#include <gst/app/gstappsink.h>
#include <gst/audio/audio.h>

#include <algorithm>
#include <span>
#include <vector>

namespace lumaris::webrtc {
namespace {

using TrackHandle = std::shared_ptr<RemoteTrack>;

// Runs on a streaming thread. A null sample means the sink has stopped or reached its end. A
// picture that cannot be mapped is dropped without an error, since any other return value would
// stop the stream.
GstFlowReturn onVideoSample(GstAppSink* sink, gpointer data) {
    gst::SampleRef sample(gst_app_sink_pull_sample(sink));
    if (!sample) return GST_FLOW_EOS;
    RemoteTrack& track = *gst::held<TrackHandle>(data);
    auto mapping = VideoFrame::Mapping::map(sample.get());
    if (!mapping) return GST_FLOW_OK;
    // The size is recorded for a disabled track as well; only the delivery depends on enabled().
    track.counters().setSize(GST_VIDEO_FRAME_WIDTH(&mapping->frame), GST_VIDEO_FRAME_HEIGHT(&mapping->frame));
    if (track.enabled()) track.deliverFrame(std::make_shared<const VideoFrame>(std::move(mapping)));
    return GST_FLOW_OK;
}

// Has no test of enabled(), as muting is done by the volume element ahead of this sink.
GstFlowReturn onAudioSample(GstAppSink* sink, gpointer data) {
    gst::SampleRef sample(gst_app_sink_pull_sample(sink));
    if (!sample) return GST_FLOW_EOS;
    RemoteTrack& track = *gst::held<TrackHandle>(data);
    GstAudioInfo info;
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    if (buffer == nullptr || !gst_audio_info_from_caps(&info, gst_sample_get_caps(sample.get()))) return GST_FLOW_OK;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_FLOW_OK;
    // The span counts single values, not frames: 10 ms of 48 kHz stereo is 1920 bytes, or 960
    // values. It points into the mapped buffer, so it is valid only until the unmap below and a
    // receiver must copy what it keeps.
    const std::span samples(reinterpret_cast<const std::int16_t*>(map.data), map.size / sizeof(std::int16_t));
    track.deliverSamples(samples, GST_AUDIO_INFO_CHANNELS(&info), GST_AUDIO_INFO_RATE(&info));
    gst_buffer_unmap(buffer, &map);
    return GST_FLOW_OK;
}

// Sits on the decoder's sink pad, behind the depayloader and any parser, so it counts what the
// decoder is fed and not RTP packets.
GstPadProbeReturn onFrameReceived(GstPad*, GstPadProbeInfo*, gpointer data) {
    gst::held<TrackHandle>(data)->counters().frameReceived();
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onFrameDecoded(GstPad*, GstPadProbeInfo*, gpointer data) {
    gst::held<TrackHandle>(data)->counters().frameDecoded(ReceiveCounters::Clock::now());
    return GST_PAD_PROBE_OK;
}

// The probe gets its own heap copy of the handle, freed through the destroy callback when the
// probe goes, so the track outlives its last use here.
void countBuffers(GstElement* element, const char* padName, GstPadProbeCallback callback, const TrackHandle& track) {
    gst::Ref<GstPad> pad(gst_element_get_static_pad(element, padName));
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, callback, new TrackHandle(track),
                      &gst::deleteHeld<TrackHandle>);
}

gst::Ref<GstElement> makeAppSink(const char* capsText, GstFlowReturn (*onSample)(GstAppSink*, gpointer),
                                 const TrackHandle& track) {
    auto sink = gst::makeElement("appsink");
    if (!sink) return nullptr;
    gst::CapsRef caps(gst_caps_from_string(capsText));
    // With sync off, samples are passed on as they arrive instead of at their clock time, and with
    // async off the sink does not hold up the pipeline's state change until it has data. At most
    // two buffers wait; when the reader is slow the oldest is dropped, so the decoder is not
    // blocked.
    g_object_set(sink.get(), "caps", caps.get(), "sync", FALSE, "async", FALSE, "max-buffers", 2u, "drop", TRUE,
                 "enable-last-sample", FALSE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = onSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, new TrackHandle(track),
                               &gst::deleteHeld<TrackHandle>);
    return sink;
}

// A sink for a stream nothing here can decode, so webrtcbin does not stop on an unlinked pad.
void discard(GstElement* pipeline, GstPad* pad) {
    // With async off, adding this sink to a running pipeline does not make it wait for a first
    // buffer.
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "async", FALSE, "sync", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline), sink);
    gst_element_sync_state_with_parent(sink);
    gst::Ref<GstPad> sinkPad(gst_element_get_static_pad(sink, "sink"));
    gst_pad_link(pad, sinkPad.get());
}

}  // namespace

// On an error the pad has already been linked to a fakesink, so the caller has nothing to undo. An
// empty audioOutput means no playback, and prepared may be null.
std::expected<std::shared_ptr<ReceiveChain>, Error> ReceiveChain::attach(GstElement* pipeline, GstPad* pad,
                                                                         std::string trackId,
                                                                         const std::string& audioOutput,
                                                                         PreparedVideoDecoders* prepared) {
    // The structure and the encoding name point into these caps, which therefore have to be held
    // while they are read. A pad without caps ends up as an unknown codec.
    gst::CapsRef caps(gst_pad_get_current_caps(pad));
    const GstStructure* structure = caps ? gst_caps_get_structure(caps.get(), 0) : nullptr;
    const gchar* encodingName = structure ? gst_structure_get_string(structure, "encoding-name") : nullptr;
    const ReceiveCodec* codec = encodingName ? findReceiveCodec(encodingName) : nullptr;
    if (codec == nullptr) {
        discard(pipeline, pad);
        return std::unexpected(Error{ErrorCode::MissingElement, "no decoder for " + gst::toString(encodingName)});
    }
    guint ssrcValue = 0;
    std::optional<std::uint32_t> ssrc;
    if (gst_structure_get_uint(structure, "ssrc", &ssrcValue)) ssrc = ssrcValue;

    auto track = std::make_shared<RemoteTrack>(std::move(trackId), codec->kind);
    const std::vector<const char*> factories = decodingFactories(*codec);
    std::vector<gst::Ref<GstElement>> elements;
    if (prepared != nullptr && codec->kind == MediaKind::Video) elements = prepared->take(*codec);
    // The sizes differ when nothing was prepared, or not yet, or the set was already taken; the
    // elements are then made here on the calling thread.
    if (elements.size() != factories.size()) {
        elements.clear();
        for (const char* factory : factories) {
            elements.push_back(gst::makeElement(factory));
            if (!elements.back()) {
                discard(pipeline, pad);
                return std::unexpected(Error{ErrorCode::MissingElement, factory});
            }
        }
    }
    // Follows the order of decodingFactories(): depayloader and decoder put it at 1, depayloader,
    // parser and decoder at 2.
    GstElement* decoder = elements[codec->parser.empty() ? 1 : 2].get();

    std::vector<std::vector<gst::Ref<GstElement>>> branches;
    if (codec->kind == MediaKind::Video) {
        branches.emplace_back().push_back(makeAppSink("video/x-raw, format=(string)I420", &onVideoSample, track));
    } else {
        // Has to come before a tee is appended below, while the last element is still the volume.
        track->setMuteControl(gst::retain(elements.back().get()));
        branches.emplace_back().push_back(makeAppSink(
            "audio/x-raw, format=(string)S16LE, layout=(string)interleaved, rate=(int)48000, channels=(int)2",
            &onAudioSample, track));
        if (!audioOutput.empty()) {
            auto& playback = branches.emplace_back();
            playback.push_back(gst::makeElement("queue"));
            playback.push_back(gst::makeElement(audioOutput.c_str()));
        }
    }
    // Only audio with an output has two branches. The tee then becomes the last shared element,
    // and a queue at the head of each branch gives it a thread of its own, so a slow output does
    // not hold up the appsink.
    if (branches.size() > 1) {
        for (auto& branch : branches) branch.insert(branch.begin(), gst::makeElement("queue"));
        elements.push_back(gst::makeElement("tee"));
    }
    // The decoding elements were checked above, so back() can be null here only when the tee could
    // not be made.
    const bool complete =
        elements.back() && std::ranges::all_of(branches, [](const auto& branch) {
            return std::ranges::all_of(branch, [](const auto& element) { return element != nullptr; });
        });
    if (!complete) {
        discard(pipeline, pad);
        return std::unexpected(Error{ErrorCode::MissingElement, "appsink, queue, tee or " + audioOutput});
    }

    GstElement* bin = gst_bin_new(nullptr);
    GstElement* previous = nullptr;
    for (const auto& element : elements) {
        // Elements must share a parent before they can be linked, so each is added to the bin
        // first.
        gst_bin_add(GST_BIN(bin), element.get());
        if (previous != nullptr) gst_element_link(previous, element.get());
        previous = element.get();
    }
    for (const auto& branch : branches) {
        // Each branch starts again from the last shared element, which is the tee when there are
        // two.
        GstElement* branchPrevious = previous;
        for (const auto& element : branch) {
            gst_bin_add(GST_BIN(bin), element.get());
            gst_element_link(branchPrevious, element.get());
            branchPrevious = element.get();
        }
    }
    // The depayloader's sink pad lies inside the bin; the ghost pad exposes it so that a pad
    // outside can be linked to it.
    gst::Ref<GstPad> first(gst_element_get_static_pad(elements.front().get(), "sink"));
    GstPad* ghost = gst_ghost_pad_new("sink", first.get());
    gst_element_add_pad(bin, ghost);

    // The probes are in place before any data can flow, so the first frame is counted too.
    if (codec->kind == MediaKind::Video) {
        countBuffers(decoder, "sink", &onFrameReceived, track);
        countBuffers(decoder, "src", &onFrameDecoded, track);
    }

    // The bin is brought to the pipeline's state before the pad is linked; data reaching it
    // earlier would meet inactive pads and be refused.
    gst_bin_add(GST_BIN(pipeline), bin);
    gst_element_sync_state_with_parent(bin);
    if (gst_pad_link(pad, ghost) != GST_PAD_LINK_OK) {
        qCWarning(lcWebRtc) << "could not link the received" << codec->encodingName.c_str() << "stream";
    }
    return std::shared_ptr<ReceiveChain>(new ReceiveChain(std::move(track), codec, ssrc));
}

}  // namespace lumaris::webrtc
