/*
 * Turns I420 pictures into H.264 with libx264, handing a frame to the codec and delivering
 * whatever packets are ready within the same call. start builds the codec state in locals and
 * keeps it only once the codec has opened; encode then points a reused AVFrame at the caller's
 * planes, sends it and lets drainPackets deliver the output. Capture and RTP timestamps do not
 * pass through the codec: encode queues them in pending_ under a frame counter, and drainPackets
 * finds them again by pts. Before a successful start and after release, encode and setRates return
 * kUninitialized.
 */
#include "h264_video_encoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <algorithm>

namespace lumaris::webrtc {
namespace {

constexpr int kDefaultBitrateKbps = 4000;
// A key frame at least every two seconds of 60 fps; lost ones are asked for with PLI/FIR.
constexpr int kKeyFrameInterval = 120;
// The rate controller may run this far ahead of the average, as a buffer of this many milliseconds.
constexpr int kRateBufferMs = 600;

// Average and peak rate are the same, so only the buffer allows bursts: 4000 kbps gives 4,000,000
// bits per second and a buffer of 2,400,000 bits. Values below 1 count as 1 kbps.
void applyRates(AVCodecContext& context, int bitrateKbps) {
    const std::int64_t bits = std::int64_t{std::max(bitrateKbps, 1)} * 1000;
    context.bit_rate = bits;
    context.rc_max_rate = bits;
    context.rc_buffer_size = static_cast<int>(bits * kRateBufferMs / 1000);
}

}  // namespace

H264VideoEncoder::H264VideoEncoder(VideoCodecInfo codec) : codec_(std::move(codec)) {}

H264VideoEncoder::~H264VideoEncoder() = default;

int H264VideoEncoder::start(const VideoEncoderSettings& settings, int numberOfCores) {
    // The old codec state goes first, so a start that fails leaves the encoder unstarted rather
    // than running with its previous settings.
    H264VideoEncoder::release();
    if (settings.width == 0 || settings.height == 0) return video_codec_result::kError;
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) return video_codec_result::kError;
    std::unique_ptr<AVCodecContext, platform::AvDeleter> context(avcodec_alloc_context3(codec));
    std::unique_ptr<AVFrame, platform::AvDeleter> picture(av_frame_alloc());
    std::unique_ptr<AVPacket, platform::AvDeleter> packet(av_packet_alloc());
    if (!context || !picture || !packet) return video_codec_result::kError;

    // The lower bound keeps a frame rate of 0 from producing a time base of 1/0.
    const int framerate = std::clamp(settings.maxFramerate, 1, 240);
    // Rounds up to an even size: 1365 becomes 1366, while 768 stays 768.
    context->width = (settings.width + 1) & ~1;
    context->height = (settings.height + 1) & ~1;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    // One pts tick is one frame, so encode can number pictures with a plain counter.
    context->time_base = AVRational{1, framerate};
    context->framerate = AVRational{framerate, 1};
    context->gop_size = kKeyFrameInterval;
    // Without B-frames packets come out in input order, which the matching by pts in drainPackets
    // relies on.
    context->max_b_frames = 0;
    context->thread_count = std::clamp(numberOfCores, 1, 8);
    applyRates(*context, settings.startBitrateKbps > 0 ? settings.startBitrateKbps : kDefaultBitrateKbps);
    av_opt_set(context->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    av_opt_set(context->priv_data, "profile", "baseline", 0);
    av_opt_set_int(context->priv_data, "forced-idr", 1, 0);
    if (avcodec_open2(context.get(), codec, nullptr) < 0) return video_codec_result::kError;

    context_ = std::move(context);
    picture_ = std::move(picture);
    packet_ = std::move(packet);
    // The requested size is kept, not the rounded one, because encode compares incoming frames
    // with it.
    width_ = settings.width;
    height_ = settings.height;
    nextPts_ = 0;
    return video_codec_result::kOk;
}

int H264VideoEncoder::release() {
    context_.reset();
    picture_.reset();
    packet_.reset();
    pending_.clear();
    paddedLuma_.clear();
    width_ = height_ = 0;
    return video_codec_result::kOk;
}

// The frame rate is ignored: the time base stays as it was when the codec was opened.
int H264VideoEncoder::setRates(int bitrateKbps, int) {
    if (!context_) return video_codec_result::kUninitialized;
    // libx264 picks the new rates up with the next frame.
    applyRates(*context_, bitrateKbps);
    return video_codec_result::kOk;
}

int H264VideoEncoder::encode(const EncoderFrame& frame, std::span<const VideoFrameType> frameTypes) {
    if (!context_) return video_codec_result::kUninitialized;
    const auto planes = frame.buffer ? frame.buffer->toI420() : std::nullopt;
    // libx264 reads as many rows as the encoder was opened with: another size would overrun.
    if (!planes || planes->width != width_ || planes->height != height_) return video_codec_result::kError;
    AVFrame& picture = *picture_;
    picture.format = AV_PIX_FMT_YUV420P;
    picture.width = context_->width;
    picture.height = context_->height;
    for (std::size_t plane = 0; plane < 3; ++plane) {
        // Only read: libavcodec copies a picture it does not own before encoding it.
        picture.data[plane] = const_cast<std::uint8_t*>(planes->data[plane]);
        picture.linesize[plane] = planes->strides[plane];
    }
    // Chroma of a rounded-up size covers exactly as many samples as that of the odd one.
    if (width_ != context_->width || height_ != context_->height) {
        // A 5x5 picture needs 6x6 luma samples, but its chroma planes are 3x3 either way, so only
        // luma is copied.
        picture.data[0] = const_cast<std::uint8_t*>(paddedLuma(*planes));
        picture.linesize[0] = context_->width;
    }
    picture.pts = nextPts_++;
    const bool key = std::ranges::find(frameTypes, VideoFrameType::Key) != frameTypes.end();
    picture.pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    // Queued before sending, so that the entry is there when drainPackets looks for it; a refused
    // frame takes its entry back out.
    pending_.push_back({picture.pts, frame.timestamp, frame.rtpTimestamp});
    const int sent = avcodec_send_frame(context_.get(), &picture);
    av_frame_unref(&picture);
    if (sent < 0) {
        pending_.pop_back();
        return video_codec_result::kError;
    }
    return drainPackets();
}

// Clamping the row index repeats the last real row, and the fill repeats each row's last sample:
// for 5x5, row 5 is a copy of row 4 and column 5 of column 4. The pointer refers to a member that
// the next call overwrites.
const std::uint8_t* H264VideoEncoder::paddedLuma(const I420Planes& planes) {
    const auto width = static_cast<std::size_t>(context_->width);
    const auto height = static_cast<std::size_t>(context_->height);
    paddedLuma_.resize(width * height);
    for (std::size_t row = 0; row < height; ++row) {
        const auto* source = planes.data[0] + std::min<std::size_t>(row, height_ - 1) * planes.strides[0];
        auto* target = paddedLuma_.data() + row * width;
        std::copy_n(source, width_, target);
        std::fill(target + width_, target + width, source[width_ - 1]);
    }
    return paddedLuma_.data();
}

int H264VideoEncoder::drainPackets() {
    while (true) {
        const int received = avcodec_receive_packet(context_.get(), packet_.get());
        // The codec wants more input before it gives another packet; this is the normal end of a
        // drain, even when nothing was delivered.
        if (received == AVERROR(EAGAIN)) return video_codec_result::kOk;
        if (received < 0) return video_codec_result::kError;
        EncodedImage image;
        image.data.assign(packet_->data, packet_->data + packet_->size);
        image.keyFrame = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
        // Entries up to this packet's pts are consumed and the last one wins. With 3 and 4 queued,
        // a packet with pts 4 drops entry 3 and takes the timestamps of 4.
        while (!pending_.empty() && pending_.front().pts <= packet_->pts) {
            image.timestamp = pending_.front().timestamp;
            image.rtpTimestamp = pending_.front().rtpTimestamp;
            pending_.pop_front();
        }
        av_packet_unref(packet_.get());
        deliver(std::move(image));
    }
}

}  // namespace lumaris::webrtc
