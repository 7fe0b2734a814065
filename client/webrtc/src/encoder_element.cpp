/*
 * Wraps a VideoEncoder in a GstVideoEncoder subclass. The base class calls setFormat when the caps
 * change, which restarts the encoder, and handleFrame for each picture, which applies a changed
 * bitrate, encodes and joins the resulting images into one output buffer. The encoder hands its
 * images to a callback that appends them to the element's state, and handleFrame collects them
 * there as soon as encode returns. Apart from the atomic wanted bitrate, that state has no locking
 * and relies on the streaming thread being its one user.
 */
#include "encoder_element.hpp"

#include <gst/video/gstvideoencoder.h>
#include <gst/video/video.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace lumaris::webrtc {
namespace {

// Everything the element keeps; reached from its streaming thread, except the wanted bitrate.
struct EncoderElementState {
    std::unique_ptr<VideoEncoder> encoder;
    std::atomic<int> wantedBitrateKbps{0};
    // The rate the encoder was last given; comparing it with the wanted one avoids a setRates call
    // on frames where nothing changed.
    int appliedBitrateKbps = 0;
    int framerate = 30;
    GstVideoInfo input{};               // of the latest caps
    std::vector<EncodedImage> outputs;  // what the encoder handed over during one encode
};

// GObject needs the parent structure as first member. It allocates the instance as raw zeroed
// memory and runs no C++ constructors, so the C++ members live behind a pointer that init creates
// and finalize deletes.
struct LumarisEncoderElement {
    GstVideoEncoder parent;
    EncoderElementState* state;
};

struct LumarisEncoderElementClass {
    GstVideoEncoderClass parent_class;
};

G_DEFINE_TYPE(LumarisEncoderElement, lumaris_encoder_element, GST_TYPE_VIDEO_ENCODER)

EncoderElementState& stateOf(gpointer element) {
    return *reinterpret_cast<LumarisEncoderElement*>(element)->state;
}

// A mapped GStreamer frame, unmapped when the last plane view lets go of it.
struct MappedFrame {
    GstVideoFrame frame{};
    ~MappedFrame() { gst_video_frame_unmap(&frame); }
};

// Holds its own buffer reference and a copy of the video info, so an encoder may keep the frame
// beyond the encode call and across a caps change.
class GstFrameBuffer final : public EncoderFrameBuffer {
public:
    GstFrameBuffer(GstBuffer* buffer, const GstVideoInfo& info) : buffer_(gst_buffer_ref(buffer)), info_(info) {}

    std::optional<I420Planes> toI420() const override {
        if (GST_VIDEO_INFO_FORMAT(&info_) != GST_VIDEO_FORMAT_I420) return std::nullopt;
        GstVideoFrame frame;
        // Fails for a buffer too small for the size its caps claim.
        if (!gst_video_frame_map(&frame, const_cast<GstVideoInfo*>(&info_), buffer_.get(), GST_MAP_READ)) {
            return std::nullopt;
        }
        auto mapped = std::make_shared<MappedFrame>();
        // Moved into the owner only after mapping succeeded, since MappedFrame unmaps
        // unconditionally. The plane pointers stay valid for as long as some copy of planes.owner
        // exists.
        mapped->frame = frame;
        I420Planes planes;
        planes.width = GST_VIDEO_FRAME_WIDTH(&mapped->frame);
        planes.height = GST_VIDEO_FRAME_HEIGHT(&mapped->frame);
        for (guint plane = 0; plane < 3; ++plane) {
            planes.data[plane] = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&mapped->frame, plane));
            planes.strides[plane] = GST_VIDEO_FRAME_PLANE_STRIDE(&mapped->frame, plane);
        }
        planes.owner = std::move(mapped);
        return planes;
    }

private:
    gst::BufferRef buffer_;
    GstVideoInfo info_;
};

// Rounds to whole frames per second and never returns less than 1: 30000/1001 gives 30, and 1/5
// rounds to 0 and is raised to 1. An unset or variable rate, such as 0/1, gives 30.
int framerateOf(const GstVideoInfo& info) {
    if (info.fps_n <= 0 || info.fps_d <= 0) return 30;
    return std::max(1, static_cast<int>(std::lround(double(info.fps_n) / info.fps_d)));
}

gboolean setFormat(GstVideoEncoder* element, GstVideoCodecState* input) {
    auto& state = stateOf(element);
    const GstVideoInfo& info = input->info;
    constexpr int kLargest = std::numeric_limits<std::uint16_t>::max();
    state.framerate = framerateOf(info);
    state.input = info;
    VideoEncoderSettings settings;
    // A size the settings cannot carry starts nothing: the encoder then refuses every frame.
    if (info.width <= kLargest && info.height <= kLargest) {
        settings.width = static_cast<std::uint16_t>(info.width);
        settings.height = static_cast<std::uint16_t>(info.height);
    }
    settings.startBitrateKbps = state.wantedBitrateKbps.load();
    settings.maxFramerate = state.framerate;
    // Takes the value handed to the encoder instead of loading the atomic again; a rate set in
    // between then still differs and is applied with the next frame.
    state.appliedBitrateKbps = settings.startBitrateKbps;
    // The previous run is ended before the encoder starts with the new size.
    state.encoder->release();
    // hardware_concurrency may return 0 when the count is unknown, so at least one core is passed.
    state.encoder->start(settings, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));

    GstCaps* caps = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream", "alignment",
                                        G_TYPE_STRING, "au", "profile", G_TYPE_STRING, "constrained-baseline", nullptr);
    // The call takes over the caps and returns a state reference that is not needed here, so it is
    // released at once.
    gst_video_codec_state_unref(gst_video_encoder_set_output_state(element, caps, input));
    return TRUE;
}

GstFlowReturn handleFrame(GstVideoEncoder* element, GstVideoCodecFrame* frame) {
    auto& state = stateOf(element);
    if (const int wanted = state.wantedBitrateKbps.load(); wanted != state.appliedBitrateKbps) {
        state.encoder->setRates(wanted, state.framerate);
        state.appliedBitrateKbps = wanted;
    }
    EncoderFrame encoderFrame;
    encoderFrame.buffer = std::make_shared<GstFrameBuffer>(frame->input_buffer, state.input);
    if (GST_CLOCK_TIME_IS_VALID(frame->pts)) {
        encoderFrame.timestamp = std::chrono::nanoseconds(frame->pts);
        // Converts nanoseconds to the 90 kHz clock: 40 ms becomes 3600. The cast keeps the low 32
        // bits, so the value wraps after about 13 hours.
        encoderFrame.rtpTimestamp = static_cast<std::uint32_t>(gst_util_uint64_scale(frame->pts, 90000, GST_SECOND));
    }
    const VideoFrameType type =
        GST_VIDEO_CODEC_FRAME_IS_FORCE_KEYFRAME(frame) ? VideoFrameType::Key : VideoFrameType::Delta;

    // The callback fills outputs during encode, so the list has to be empty before the call, and
    // images have to arrive before it returns to belong to this frame.
    state.outputs.clear();
    state.encoder->encode(encoderFrame, std::span(&type, 1));
    // A refused frame leaves no output and is dropped; encoding goes on with the next one.
    if (!state.outputs.empty()) {
        std::size_t size = 0;
        // The size is summed first so that one buffer holds all images in order: images of 100, 40
        // and 60 bytes give 200 bytes, written at offsets 0, 100 and 140. One key image makes the
        // whole buffer a sync point.
        for (const auto& image : state.outputs) size += image.data.size();
        GstBuffer* output = gst_video_encoder_allocate_output_buffer(element, size);
        gsize offset = 0;
        bool key = false;
        for (const auto& image : state.outputs) {
            gst_buffer_fill(output, offset, image.data.data(), image.data.size());
            offset += image.data.size();
            key = key || image.keyFrame;
        }
        frame->output_buffer = output;
        if (key) GST_VIDEO_CODEC_FRAME_SET_SYNC_POINT(frame);
        state.outputs.clear();
    }
    // Called with or without an output buffer, because the base class has to get the frame back in
    // either case.
    return gst_video_encoder_finish_frame(element, frame);
}

gboolean stop(GstVideoEncoder* element) {
    // The encoder object is kept, so the element can run again once setFormat starts it.
    stateOf(element).encoder->release();
    return TRUE;
}

void finalize(GObject* object) {
    // Frees the encoder along with the state. Chaining up comes last and cannot be left out, as
    // the base classes release their own resources there.
    delete reinterpret_cast<LumarisEncoderElement*>(object)->state;
    G_OBJECT_CLASS(lumaris_encoder_element_parent_class)->finalize(object);
}

// Upstream can negotiate I420 only, the one format toI420 maps. The caps built in setFormat must
// stay compatible with the source template below.
GstStaticPadTemplate sinkTemplate =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw, format=(string)I420"));
GstStaticPadTemplate srcTemplate =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS("video/x-h264, stream-format=(string)byte-stream, alignment=(string)au"));

void lumaris_encoder_element_class_init(LumarisEncoderElementClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = finalize;
    auto* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(element, &sinkTemplate);
    gst_element_class_add_static_pad_template(element, &srcTemplate);
    gst_element_class_set_static_metadata(element, "Lumaris video encoder", "Codec/Encoder/Video",
                                          "Encodes with the WebRTC engine's video encoders", "Lumaris");
    auto* encoder = GST_VIDEO_ENCODER_CLASS(klass);
    encoder->set_format = setFormat;
    encoder->handle_frame = handleFrame;
    encoder->stop = stop;
}

void lumaris_encoder_element_init(LumarisEncoderElement* self) {
    // Runs inside g_object_new, so the state exists before makeEncoderElement first uses it.
    self->state = new EncoderElementState();
}

}  // namespace

gst::Ref<GstElement> makeEncoderElement(std::unique_ptr<VideoEncoder> encoder, int bitrateKbps) {
    if (!encoder) return nullptr;
    auto element = gst::retain(GST_ELEMENT(g_object_new(lumaris_encoder_element_get_type(), nullptr)));
    auto& state = stateOf(element.get());
    // Capturing the state by reference works because it is a heap object whose address is fixed
    // until finalize. Capturing an element reference instead would form a cycle through the
    // encoder it owns.
    encoder->setEncodedImageCallback([&state](EncodedImage image) { state.outputs.push_back(std::move(image)); });
    state.encoder = std::move(encoder);
    state.wantedBitrateKbps = bitrateKbps;
    return element;
}

void setEncoderElementBitrate(GstElement* element, int bitrateKbps) {
    // The cast in stateOf is unchecked, so the element must come from makeEncoderElement.
    stateOf(element).wantedBitrateKbps = bitrateKbps;
}

}  // namespace lumaris::webrtc
