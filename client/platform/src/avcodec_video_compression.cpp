/*
 * Checks requests for encoder sessions, opens those that pass, and keeps the switches and counters
 * that steer and observe them. One Controls struct is shared with every session through a
 * shared_ptr, so it stays alive while either side needs it, and its mutex is taken for each access
 * here. A session request meets the scripted failure and the hidden set first, then the argument
 * checks, then the question whether libavcodec has the encoder at all.
 */
#include "avcodec_video_compression.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <utility>

#include "avcodec_compression_session.hpp"

namespace lumaris::platform {
namespace {

// Any codec other than HEVC yields the H.264 name, so create_session has to turn other codecs away
// before it asks.
const char* encoder_name(VideoCodecType codec) {
    return codec == VideoCodecType::HEVC ? "libx265" : "libx264";
}

bool accepted_pixel_format(std::uint32_t format) {
    return format == kPixelFormatNV12FullRange || format == kPixelFormatNV12VideoRange || format == kPixelFormatBGRA;
}

}  // namespace

AvcodecVideoCompression::AvcodecVideoCompression(std::set<VideoCodecType> real_time)
    : real_time_(std::move(real_time)), controls_(std::make_shared<Controls>()) {
    // The log level belongs to the whole process, so this also quiets other users of libavutil.
    av_log_set_level(AV_LOG_ERROR);
}

std::int32_t AvcodecVideoCompression::create_session(std::int32_t width, std::int32_t height, VideoCodecType codec,
                                                     const EncoderSpecification&,
                                                     const SourceImageAttributes& attributes,
                                                     CompressionOutputHandler output,
                                                     std::unique_ptr<CompressionSession>& session) {
    {
        std::lock_guard lock(controls_->mutex);
        // The exchange empties the stored status, so it fails one call only. A call with bad
        // arguments uses it up too, since this comes before the argument checks.
        if (const auto failure = std::exchange(controls_->create_failure, std::nullopt)) return *failure;
        if (controls_->hidden.contains(codec)) return compression_status::kCouldNotFindEncoder;
    }
    // Both sizes must be above zero here, which also keeps the casts to unsigned below from
    // wrapping.
    if (width <= 0 || height <= 0 || (codec != VideoCodecType::H264 && codec != VideoCodecType::HEVC) ||
        !accepted_pixel_format(attributes.pixel_format) || !output) {
        return compression_status::kParameterError;
    }
    if (avcodec_find_encoder_by_name(encoder_name(codec)) == nullptr) return compression_status::kCouldNotFindEncoder;
    session = std::make_unique<AvcodecCompressionSession>(
        AvcodecCompressionSession::Shape{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), codec,
                                         attributes.pixel_format},
        std::move(output), controls_);
    return compression_status::kOk;
}

std::int32_t AvcodecVideoCompression::copy_encoder_list(std::vector<EncoderListEntry>& encoders) {
    std::lock_guard lock(controls_->mutex);
    // Unlike the creation failure, this status stays set and answers each later call. The caller's
    // list is left as it was, because clearing comes after.
    if (controls_->list_failure) return *controls_->list_failure;
    encoders.clear();
    for (const auto codec : {VideoCodecType::H264, VideoCodecType::HEVC}) {
        // An encoder missing from the libavcodec build is left out just like a hidden one.
        if (controls_->hidden.contains(codec) || avcodec_find_encoder_by_name(encoder_name(codec)) == nullptr) continue;
        encoders.push_back({codec, real_time_.contains(codec), encoder_name(codec)});
    }
    return compression_status::kOk;
}

void AvcodecVideoCompression::fail_next_create(std::int32_t status) {
    std::lock_guard lock(controls_->mutex);
    controls_->create_failure = status;
}

void AvcodecVideoCompression::fail_property(CompressionProperty property, std::int32_t status) {
    std::lock_guard lock(controls_->mutex);
    controls_->property_failures[property] = status;
}

void AvcodecVideoCompression::fail_encoder_list(std::int32_t status) {
    std::lock_guard lock(controls_->mutex);
    controls_->list_failure = status;
}

void AvcodecVideoCompression::hide_encoder(VideoCodecType codec) {
    std::lock_guard lock(controls_->mutex);
    controls_->hidden.insert(codec);
}

void AvcodecVideoCompression::drop_next_frames(std::size_t count) {
    std::lock_guard lock(controls_->mutex);
    // Replaces what is left of an earlier count and does not add to it: 3 followed at once by 2
    // leaves 2.
    controls_->frames_to_drop = count;
}

void AvcodecVideoCompression::hold_outputs() {
    std::lock_guard lock(controls_->mutex);
    controls_->holding = true;
}

void AvcodecVideoCompression::release_outputs() {
    std::lock_guard lock(controls_->mutex);
    controls_->holding = false;
    // Wakes all waiters, since several sessions can share this condition. The flag changes under
    // the same mutex, so a waiter that checks it under the lock can't miss the change.
    controls_->released.notify_all();
}

std::size_t AvcodecVideoCompression::outputs() const {
    std::lock_guard lock(controls_->mutex);
    return controls_->outputs;
}

std::size_t AvcodecVideoCompression::sessions_created() const {
    std::lock_guard lock(controls_->mutex);
    return controls_->sessions;
}

std::map<CompressionProperty, PropertyValue> AvcodecVideoCompression::newest_session_properties() const {
    std::lock_guard lock(controls_->mutex);
    return controls_->newest_properties;
}

}  // namespace lumaris::platform
