/*
 * Makes H.264 streams from drawn pictures and reads streams back, so tests can check video without
 * a real display. The encoder draws into one reused frame, sends it to libx264 and takes exactly
 * one packet back for each picture, which its no-delay settings make possible. The decoder takes
 * one access unit per call and reports the size and keyframe flag of the picture it yields. Setup
 * and encoding failures throw, while input that the decoder rejects gives an empty result.
 */
#include "h264_test_codec.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <cstring>
#include <stdexcept>
#include <string>

namespace lumaris::service::testing_support {

void AvDeleter::operator()(AVCodecContext* context) const {
    avcodec_free_context(&context);
}
void AvDeleter::operator()(AVFrame* frame) const {
    av_frame_free(&frame);
}
void AvDeleter::operator()(AVPacket* packet) const {
    av_packet_free(&packet);
}

namespace {

// libav calls report errors as negative numbers, so zero and positive results pass.
void check(int result, const char* what) {
    if (result < 0) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(result));
}

}  // namespace

SyntheticH264Encoder::SyntheticH264Encoder(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) throw std::runtime_error("libx264 is not available");
    context_.reset(avcodec_alloc_context3(codec));
    context_->width = static_cast<int>(width);
    context_->height = static_cast<int>(height);
    context_->time_base = AVRational{1, static_cast<int>(fps)};
    context_->framerate = AVRational{static_cast<int>(fps), 1};
    context_->pix_fmt = AV_PIX_FMT_YUV420P;
    // With so long an interval and scene cuts turned off below, keyframes after the first come
    // from encode_next's request rather than from libx264's own choice.
    context_->gop_size = 100'000;
    // B-frames would make the encoder hold pictures back, and encode_next expects a packet
    // straight after each picture.
    context_->max_b_frames = 0;
    context_->thread_count = 1;
    av_opt_set(context_->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
    av_opt_set(context_->priv_data, "x264-params", "scenecut=0", 0);
    av_opt_set_int(context_->priv_data, "forced-idr", 1, 0);
    check(avcodec_open2(context_.get(), codec, nullptr), "opening libx264");

    picture_.reset(av_frame_alloc());
    picture_->format = AV_PIX_FMT_YUV420P;
    picture_->width = context_->width;
    picture_->height = context_->height;
    check(av_frame_get_buffer(picture_.get(), 0), "allocating a picture");
    packet_.reset(av_packet_alloc());
}

void SyntheticH264Encoder::draw(std::int64_t index) {
    // The encoder may still hold a reference to the last buffer; this gives the frame a buffer of
    // its own before it is overwritten.
    check(av_frame_make_writable(picture_.get()), "making the picture writable");
    for (int y = 0; y < picture_->height; ++y) {
        auto* row = picture_->data[0] + static_cast<std::ptrdiff_t>(y) * picture_->linesize[0];
        // The sum wraps at 256, so x=200, y=100, index=0 gives 44. Each picture is 4 brighter than
        // the last, modulo 256, which moves the diagonal pattern.
        for (int x = 0; x < picture_->width; ++x) row[x] = static_cast<std::uint8_t>(x + y + index * 4);
    }
    for (int plane = 1; plane <= 2; ++plane) {
        for (int y = 0; y < picture_->height / 2; ++y) {
            std::memset(picture_->data[plane] + static_cast<std::ptrdiff_t>(y) * picture_->linesize[plane],
                        plane == 1 ? 96 : 160, static_cast<std::size_t>(picture_->width / 2));
        }
    }
}

EncodedAccessUnit SyntheticH264Encoder::encode_next(bool keyframe) {
    const auto index = next_index_++;
    draw(index);
    picture_->pts = index;
    // The frame is reused, so NONE must clear an earlier keyframe request.
    picture_->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    check(avcodec_send_frame(context_.get(), picture_.get()), "encoding a picture");
    check(avcodec_receive_packet(context_.get(), packet_.get()), "taking an encoded picture");
    // The bytes are copied before the packet is unreferenced. The flag comes from the encoder, so
    // the first unit is a keyframe even when none was requested.
    EncodedAccessUnit unit{.data = std::vector<std::uint8_t>(packet_->data, packet_->data + packet_->size),
                           .is_keyframe = (packet_->flags & AV_PKT_FLAG_KEY) != 0};
    av_packet_unref(packet_.get());
    return unit;
}

H264TestDecoder::H264TestDecoder(bool hevc) {
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!codec) throw std::runtime_error("the decoder is not available");
    context_.reset(avcodec_alloc_context3(codec));
    context_->thread_count = 1;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    check(avcodec_open2(context_.get(), codec, nullptr), "opening the decoder");
    picture_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
}

std::optional<DecodedPicture> H264TestDecoder::decode(std::span<const std::uint8_t> access_unit) {
    // av_new_packet also allocates the zeroed padding that libavcodec's bitstream readers need
    // past the end, which the caller's span need not have.
    check(av_new_packet(packet_.get(), static_cast<int>(access_unit.size())), "allocating a packet");
    std::memcpy(packet_->data, access_unit.data(), access_unit.size());
    const int sent = avcodec_send_packet(context_.get(), packet_.get());
    // Released before the result is checked, so a rejected unit leaves no data behind in the
    // reused packet.
    av_packet_unref(packet_.get());
    if (sent < 0) return std::nullopt;
    if (avcodec_receive_frame(context_.get(), picture_.get()) < 0) return std::nullopt;
    DecodedPicture decoded{.width = picture_->width, .height = picture_->height, .keyframe = picture_->key_frame != 0};
    av_frame_unref(picture_.get());
    return decoded;
}

}  // namespace lumaris::service::testing_support
