/*
 * Answers whether a codec can be decoded and opens decoder sessions that share one Controls struct
 * with this object. The test switches only write to that struct under its mutex. A session request
 * passes the scripted failure, the argument checks and the support query, in that order, before
 * AvcodecDecompressionSession::open does the real work.
 */
#include "avcodec_video_decompression.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "avcodec_decompression_session.hpp"

namespace lumaris::platform {

AvcodecVideoDecompression::AvcodecVideoDecompression() : controls_(std::make_shared<Controls>()) {
    av_log_set_level(AV_LOG_ERROR);
}

bool AvcodecVideoDecompression::is_hardware_decode_supported(VideoCodecType codec) {
    {
        // The lock covers only the look at the hidden set; the lookup in libavcodec needs none of
        // the shared state.
        std::lock_guard lock(controls_->mutex);
        if (controls_->hidden.contains(codec)) return false;
    }
    return avcodec_find_decoder(codec == VideoCodecType::HEVC ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264) != nullptr;
}

std::int32_t AvcodecVideoDecompression::create_session(std::shared_ptr<const VideoFormatDescription> format,
                                                       const DecoderSpecification&,
                                                       const DestinationImageAttributes& attributes,
                                                       DecompressionOutputHandler output,
                                                       std::unique_ptr<DecompressionSession>& session) {
    {
        // The block must end before the support query below, which locks the same mutex again; a
        // std::mutex can't be locked twice by one thread.
        std::lock_guard lock(controls_->mutex);
        // Taken out as it is read, so the call after this one goes through the normal checks.
        if (const auto failure = std::exchange(controls_->create_failure, std::nullopt)) return *failure;
    }
    // The null check on the format has to come first, as the next line reads its codec.
    if (!format || !output || attributes.pixel_format != kPixelFormatBGRA) return decompression_status::kParameterError;
    if (!is_hardware_decode_supported(format->codec)) return decompression_status::kCouldNotFindDecoder;
    return AvcodecDecompressionSession::open(std::move(format), std::move(output), controls_, session);
}

void AvcodecVideoDecompression::hide_decoder(VideoCodecType codec) {
    std::lock_guard lock(controls_->mutex);
    controls_->hidden.insert(codec);
}

void AvcodecVideoDecompression::fail_next_create(std::int32_t status) {
    std::lock_guard lock(controls_->mutex);
    controls_->create_failure = status;
}

void AvcodecVideoDecompression::fail_next_decode(std::int32_t status) {
    std::lock_guard lock(controls_->mutex);
    controls_->decode_failure = status;
}

void AvcodecVideoDecompression::hold_outputs() {
    std::lock_guard lock(controls_->mutex);
    controls_->holding = true;
}

void AvcodecVideoDecompression::release_outputs() {
    std::lock_guard lock(controls_->mutex);
    controls_->holding = false;
    // Each session waiting on the shared condition must wake, so one notification would not do.
    controls_->released.notify_all();
}

std::size_t AvcodecVideoDecompression::live_sessions() const {
    std::lock_guard lock(controls_->mutex);
    return controls_->live_sessions;
}

}  // namespace lumaris::platform
