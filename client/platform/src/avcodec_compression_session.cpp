/*
 * Turns queued pictures into length-prefixed H.264 or HEVC samples with one libavcodec encoder and
 * one worker thread. encode_frame opens the encoder if needed and queues a job; the worker takes
 * jobs in order, fills a reused picture, encodes it, repackages the packet and calls the output
 * handler. Callers and worker share the queue, the properties and the pending bit rate under
 * mutex_, while the controls, shared with others, have their own mutex; the two are never held
 * together, and the handler runs with neither held. Once the session is invalidated, jobs still
 * queued are discarded without an output call.
 */
#include "avcodec_compression_session.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "annex_b.hpp"
#include "pixel_conversion.hpp"

namespace lumaris::platform {
namespace {

// Used when the property was never set. A value that was set but lies below 1 is raised to 1 and
// does not fall back to these.
constexpr std::int32_t kDefaultFrameRate = 30;
constexpr std::int32_t kDefaultKeyFrameInterval = 250;

// Encoder threads: the processors this process may run on, at most 8; beyond that, more slices
// of a frame cost compression and save little time.
int encoder_threads() {
    constexpr int kMaxThreads = 8;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // A failed query, as on a machine with more processors than the fixed-size set can hold,
    // leaves one thread. A mask of 3 processors gives 3 threads, one of 32 gives 8.
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return 1;
    return std::clamp(CPU_COUNT(&allowed), 1, kMaxThreads);
}

// NAL unit types that travel beside the frames, or not at all.
bool is_parameter_set(std::uint8_t type, bool hevc) {
    // VPS, SPS and PPS for HEVC, SPS and PPS for H.264. sample_from keeps them out of the frame
    // data and delivers them separately.
    return hevc ? type >= 32 && type <= 34 : type == 7 || type == 8;
}

bool is_access_unit_delimiter(std::uint8_t type, bool hevc) {
    return hevc ? type == 35 : type == 9;
}

// Empty both for a key that was never set and for a value of another type, so callers supply their
// default with value_or.
template <typename T>
std::optional<T> property(const std::map<CompressionProperty, PropertyValue>& properties, CompressionProperty key) {
    const auto found = properties.find(key);
    if (found == properties.end() || !std::holds_alternative<T>(found->second)) return std::nullopt;
    return std::get<T>(found->second);
}

// set_property stores nothing that fails this check, which is why its later std::get on the bit
// rate cannot throw.
bool value_fits(CompressionProperty property, const PropertyValue& value) {
    switch (property) {
        case CompressionProperty::RealTime:
        case CompressionProperty::AllowFrameReordering:
        case CompressionProperty::AllowOpenGOP:
            return std::holds_alternative<bool>(value);
        case CompressionProperty::ProfileLevel:
            return std::holds_alternative<ProfileLevel>(value);
        case CompressionProperty::ExpectedFrameRate:
        case CompressionProperty::AverageBitRate:
        case CompressionProperty::MaxKeyFrameInterval:
            return std::holds_alternative<std::int32_t>(value);
        case CompressionProperty::DataRateLimits:
            return std::holds_alternative<DataRateLimit>(value);
    }
    return false;
}

void copy_rows(const std::uint8_t* source, std::size_t source_stride, std::uint8_t* target, int target_stride,
               std::size_t row_bytes, std::uint32_t rows) {
    for (std::uint32_t y = 0; y < rows; ++y) {
        // Strides may differ between source and target, so each row is copied alone and the
        // target's bytes past row_bytes stay as they were. The cast keeps the offset signed and
        // wide; an int stride times an unsigned row number would be computed as 32-bit unsigned.
        std::memcpy(target + std::ptrdiff_t(y) * target_stride, source + y * source_stride, row_bytes);
    }
}

// The image's planes, when they hold what its format and size promise: BGRA is read as BGRX.
std::optional<PixelPlanes<const std::uint8_t>> source_planes(const PixelBuffer& image) {
    PixelPlanes<const std::uint8_t> source{.width = image.width, .height = image.height};
    const auto holds = [](const PixelPlane& plane, std::size_t row_bytes, std::uint32_t rows) {
        // The size is computed in size_t so that it cannot wrap at 32 bits. The last row must have
        // its full stride too: a 4x2 BGRA image needs a stride of at least 16, and with a stride
        // of 20 it needs 40 bytes.
        return plane.bytes_per_row >= row_bytes && plane.bytes.size() >= std::size_t{plane.bytes_per_row} * rows;
    };
    if (image.pixel_format == kPixelFormatBGRA) {
        if (image.planes.size() != 1 || !holds(image.planes[0], std::size_t{image.width} * 4, image.height)) {
            return std::nullopt;
        }
        source.layout = PixelLayout::Bgrx;
    } else {
        // Every format other than BGRA is taken as two planes, luma first and then interleaved
        // chroma, where one chroma column is two bytes.
        if (image.planes.size() != 2) return std::nullopt;
        const auto& chroma = image.planes[1];
        if (!holds(image.planes[0], image.width, image.height) ||
            !holds(chroma, std::size_t{chroma.width} * 2, chroma.height)) {
            return std::nullopt;
        }
        source.layout = PixelLayout::Nv12;
    }
    for (std::size_t i = 0; i < image.planes.size(); ++i) {
        // These point into the image's own memory, so the result may be used only while the image
        // lives; the job being encoded holds it for that long.
        source.rows[i] = image.planes[i].bytes.data();
        source.strides[i] = static_cast<int>(image.planes[i].bytes_per_row);
    }
    return source;
}

// Repeats the last column and row of the luma plane into the padding of an odd-sized picture.
void pad_odd_edges(AVFrame& picture, std::uint32_t width, std::uint32_t height) {
    // Columns come before the row so that the copied row already includes its padded corner. A 5x3
    // image in a 6x4 picture first gets byte 5 of rows 0 to 2 from byte 4, then row 3 as a copy of
    // all 6 bytes of row 2.
    if (static_cast<std::uint32_t>(picture.width) > width) {
        for (std::uint32_t y = 0; y < height; ++y) {
            auto* row = picture.data[0] + std::ptrdiff_t(y) * picture.linesize[0];
            row[width] = row[width - 1];
        }
    }
    if (static_cast<std::uint32_t>(picture.height) > height) {
        std::memcpy(picture.data[0] + std::ptrdiff_t(height) * picture.linesize[0],
                    picture.data[0] + std::ptrdiff_t(height - 1) * picture.linesize[0],
                    static_cast<std::size_t>(picture.width));
    }
}

}  // namespace

AvcodecCompressionSession::AvcodecCompressionSession(Shape shape, CompressionOutputHandler output,
                                                     std::shared_ptr<AvcodecVideoCompression::Controls> controls)
    : shape_(shape), output_(std::move(output)), controls_(std::move(controls)), serial_([this] {
          // A new session becomes the newest on these controls and starts with an empty property
          // record. Its serial is the raised count, which set_property compares later. This reads
          // controls_, so that member has to be declared before serial_.
          std::lock_guard lock(controls_->mutex);
          controls_->newest_properties.clear();
          return ++controls_->sessions;
      }()) {
    // Started in the body because serve uses members declared after worker_, which would not yet
    // exist if the thread began in the initializer list.
    worker_ = std::thread([this] { serve(); });
}

AvcodecCompressionSession::~AvcodecCompressionSession() {
    invalidate();
}

std::int32_t AvcodecCompressionSession::set_property(CompressionProperty key, const PropertyValue& value) {
    {
        std::lock_guard lock(controls_->mutex);
        // A failure set up for this key wins over the type check and over a stopped session, and
        // it leaves the stored properties unchanged.
        if (const auto failure = controls_->property_failures.find(key);
            failure != controls_->property_failures.end()) {
            return failure->second;
        }
        if (!value_fits(key, value)) return compression_status::kParameterError;
        // With sessions 1 and 2 made on the same controls, a value set on session 1 still applies
        // to it but is no longer recorded.
        if (serial_ == controls_->sessions) controls_->newest_properties[key] = value;
    }
    std::lock_guard lock(mutex_);
    if (stopping_) return compression_status::kInvalidSession;
    properties_[key] = value;
    // The context belongs to the worker while it encodes, so the new rate is left for it to pick
    // up between frames. Before the encoder opens this isn't needed, as open_locked reads the rate
    // from properties_.
    if (context_ && key == CompressionProperty::AverageBitRate) pending_bit_rate_ = std::get<std::int32_t>(value);
    return compression_status::kOk;
}

// Optional for callers, since encode_frame opens the encoder too; calling it first moves the cost
// and any failure ahead of the first frame.
std::int32_t AvcodecCompressionSession::prepare_to_encode_frames() {
    std::lock_guard lock(mutex_);
    if (stopping_) return compression_status::kInvalidSession;
    return open_locked();
}

// The caller must hold mutex_. Does nothing once the encoder is open. context_ is assigned last,
// so after a failure the session counts as unopened and the next call tries again with the
// properties of that time.
std::int32_t AvcodecCompressionSession::open_locked() {
    if (context_) return compression_status::kOk;
    const bool hevc = shape_.codec == VideoCodecType::HEVC;
    const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
    if (codec == nullptr) return compression_status::kCouldNotFindEncoder;
    std::unique_ptr<AVCodecContext, AvDeleter> context(avcodec_alloc_context3(codec));
    if (!context) return compression_status::kEncoderMalfunction;

    const auto fps = std::max(
        1, property<std::int32_t>(properties_, CompressionProperty::ExpectedFrameRate).value_or(kDefaultFrameRate));
    // 4:2:0 encoders need even sizes: an odd one is coded one pixel larger, the last column or
    // row repeated.
    context->width = static_cast<int>(shape_.width + shape_.width % 2);
    context->height = static_cast<int>(shape_.height + shape_.height % 2);
    // One tick is one frame, matching the counter that encode uses for pts: at 60 frames per
    // second, pts 120 lies two seconds in. Rate control therefore works from the expected frame
    // rate, not from the callers' presentation times.
    context->time_base = AVRational{1, fps};
    context->framerate = AVRational{fps, 1};
    context->pix_fmt = hevc ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
    // Only a video-range NV12 session is marked as limited range. fill_picture derives its
    // conversion range from the same test, and the two must agree or decoded colours shift.
    context->color_range = shape_.pixel_format == kPixelFormatNV12VideoRange ? AVCOL_RANGE_MPEG : AVCOL_RANGE_JPEG;
    context->gop_size = std::max(1, property<std::int32_t>(properties_, CompressionProperty::MaxKeyFrameInterval)
                                        .value_or(kDefaultKeyFrameInterval));
    // Without B-frames, packets leave in the order the frames went in, which lets serve pair each
    // packet with the job it just sent.
    context->max_b_frames = 0;
    // Threads that share each frame's work keep one output per frame, with no frames held back.
    const int threads = encoder_threads();
    context->thread_count = threads;
    context->thread_type = FF_THREAD_SLICE;
    // Puts the parameter sets into the context's extradata, where sample_from looks for them.
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (const auto bits = property<std::int32_t>(properties_, CompressionProperty::AverageBitRate)) {
        context->bit_rate = *bits;
    }
    if (const auto limit = property<DataRateLimit>(properties_, CompressionProperty::DataRateLimits);
        limit && limit->bytes > 0 && limit->seconds > 0) {
        // The limit becomes a buffer size and a peak rate: 1,000,000 bytes over 2 seconds gives a
        // buffer of 8,000,000 bits and a maximum of 4,000,000 bits per second. The product is a
        // double capped at the largest int, because rc_buffer_size is an int.
        const auto bits = std::min<double>(double(limit->bytes) * 8, std::numeric_limits<int>::max());
        context->rc_max_rate = static_cast<std::int64_t>(bits / limit->seconds);
        context->rc_buffer_size = static_cast<int>(bits);
    }
    // A hardware encoder keeps no frames back: one output per frame, whatever RealTime says.
    av_opt_set(context->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    av_opt_set(context->priv_data, "profile", "main", 0);
    av_opt_set_int(context->priv_data, "forced-idr", 1, 0);
    // Keyframes only where they are asked for or due, as a hardware encoder in real-time mode.
    if (hevc) {
        // A single frame thread stops x265 from overlapping frames, which would delay output; the
        // pool's threads share the rows of one frame instead. With 4 threads the string ends in
        // "pools=4".
        const auto params = "log-level=error:scenecut=0:frame-threads=1:wpp=1:pools=" + std::to_string(threads);
        av_opt_set(context->priv_data, "x265-params", params.c_str(), 0);
    } else {
        av_opt_set(context->priv_data, "x264-params", "scenecut=0", 0);
    }
    if (avcodec_open2(context.get(), codec, nullptr) < 0) return compression_status::kEncoderMalfunction;

    picture_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!picture_ || !packet_) return compression_status::kEncoderMalfunction;
    // av_frame_get_buffer sizes its allocation from these three fields, so they have to be set
    // first. This one picture is then reused for every frame.
    picture_->format = context->pix_fmt;
    picture_->width = context->width;
    picture_->height = context->height;
    if (av_frame_get_buffer(picture_.get(), 0) < 0) return compression_status::kEncoderMalfunction;
    context_ = std::move(context);
    return compression_status::kOk;
}

std::int32_t AvcodecCompressionSession::encode_frame(std::shared_ptr<const PixelBuffer> image, MediaTime, MediaTime,
                                                     bool force_keyframe, std::uint64_t frame_reference,
                                                     bool& dropped) {
    dropped = false;
    // The encoder and its picture have a fixed size, so an image of any other size is refused
    // before it can use up a requested drop.
    if (!image || image->width != shape_.width || image->height != shape_.height) {
        return compression_status::kParameterError;
    }
    {
        std::lock_guard lock(controls_->mutex);
        // A frame dropped here never becomes a job: the caller learns of it from `dropped`, and
        // the output handler is not called for it.
        if (controls_->frames_to_drop > 0) {
            --controls_->frames_to_drop;
            dropped = true;
            return compression_status::kOk;
        }
    }
    std::lock_guard lock(mutex_);
    if (stopping_) return compression_status::kInvalidSession;
    if (const auto opened = open_locked(); opened != compression_status::kOk) return opened;
    // From here on kOk means only that the frame is queued; encoding errors arrive through the
    // output handler. The job shares ownership of the image until it has been encoded.
    jobs_.push_back({std::move(image), force_keyframe, frame_reference});
    work_.notify_one();
    return compression_status::kOk;
}

void AvcodecCompressionSession::invalidate() {
    {
        // The flag is set under the lock so that the worker cannot test it, find it false and then
        // miss the notification before it sleeps.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        work_.notify_all();
    }
    {
        // The worker may instead be waiting in wait_until_released, which uses this other mutex.
        // Taking it before notifying closes the same gap there, and because stopping_ is read
        // under either mutex it is atomic.
        std::lock_guard lock(controls_->mutex);
        controls_->released.notify_all();
    }
    // A repeated call ends here, such as the destructor's after an explicit invalidate.
    if (!worker_.joinable()) return;
    // The output handler runs on the worker and may itself end the session; a thread cannot join
    // itself.
    if (worker_.get_id() == std::this_thread::get_id()) {
        worker_.detach();
    } else {
        worker_.join();
    }
}

void AvcodecCompressionSession::serve() {
    while (true) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Stopping wins over waiting jobs.
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            // Applies to the job just taken, even if that was queued before the rate was set; of
            // several rates set meanwhile the last one counts. A rate is pending only after the
            // encoder has opened, so context_ is not null here.
            if (const auto bits = std::exchange(pending_bit_rate_, std::nullopt)) context_->bit_rate = *bits;
        }
        std::optional<EncodedSample> sample;
        // Runs without mutex_, so callers can queue more frames during a slow encode.
        const auto status = encode(job, sample);
        if (!wait_until_released()) return;
        {
            // Counted before the hand-over, so whoever sees the output also sees it counted.
            std::lock_guard lock(controls_->mutex);
            ++controls_->outputs;
        }
        // The sample is a local, so the handler's pointer is valid only during the call. Success
        // without a sample is reported as dropped.
        output_(job.reference, status, status == compression_status::kOk && !sample, sample ? &*sample : nullptr);
    }
}

bool AvcodecCompressionSession::wait_until_released() const {
    std::unique_lock lock(controls_->mutex);
    controls_->released.wait(lock, [this] { return !controls_->holding || stopping_; });
    return !stopping_;
}

std::int32_t AvcodecCompressionSession::encode(const Job& job, std::optional<EncodedSample>& sample) {
    if (!fill_picture(*job.image)) return compression_status::kParameterError;
    // Encoders expect rising timestamps, so the number is used up even if sending the frame then
    // fails.
    picture_->pts = next_pts_++;
    // The picture is reused, so the type has to be reset for ordinary frames; otherwise one forced
    // keyframe would turn all later frames into keyframes.
    picture_->pict_type = job.keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(context_.get(), picture_.get()) < 0) return compression_status::kEncoderMalfunction;
    const int received = avcodec_receive_packet(context_.get(), packet_.get());
    // The encoder wants more input before it gives a packet. The sample stays empty, which serve
    // reports as a dropped frame.
    if (received == AVERROR(EAGAIN)) return compression_status::kOk;
    if (received < 0) return compression_status::kEncoderMalfunction;
    sample = sample_from(*packet_);
    av_packet_unref(packet_.get());
    return compression_status::kOk;
}

bool AvcodecCompressionSession::fill_picture(const PixelBuffer& image) {
    const auto source = source_planes(image);
    // The encoder may still hold a reference to the previous frame's buffer; this call then gives
    // the picture a buffer of its own, so writing cannot alter what the encoder reads.
    if (!source || av_frame_make_writable(picture_.get()) < 0) return false;
    const bool hevc = shape_.codec == VideoCodecType::HEVC;
    // NV12 is the layout libx264 was opened with, so the bytes are copied without any conversion
    // of layout or range. BGRA input, and all input for libx265, takes the other branch.
    if (source->layout == PixelLayout::Nv12 && !hevc) {
        const auto& luma = image.planes[0];
        const auto& chroma = image.planes[1];
        copy_rows(luma.bytes.data(), luma.bytes_per_row, picture_->data[0], picture_->linesize[0], image.width,
                  image.height);
        copy_rows(chroma.bytes.data(), chroma.bytes_per_row, picture_->data[1], picture_->linesize[1],
                  std::size_t{chroma.width} * 2, chroma.height);
    } else {
        PixelPlanes<std::uint8_t> target{
            .layout = hevc ? PixelLayout::I420 : PixelLayout::Nv12, .width = image.width, .height = image.height};
        for (std::size_t i = 0; i < (hevc ? 3u : 2u); ++i) {
            target.rows[i] = picture_->data[i];
            target.strides[i] = picture_->linesize[i];
        }
        // The encoder's range: a BGRA session's frames are coded in full range.
        if (!converter_.convert(*source, target, shape_.pixel_format != kPixelFormatNV12VideoRange)) return false;
    }
    pad_odd_edges(*picture_, image.width, image.height);
    return true;
}

EncodedSample AvcodecCompressionSession::sample_from(const AVPacket& packet) const {
    const bool hevc = shape_.codec == VideoCodecType::HEVC;
    EncodedSample sample;
    sample.not_sync = (packet.flags & AV_PKT_FLAG_KEY) == 0;
    // The packet separates units with start codes, while the sample puts a four-byte big-endian
    // length before each: a unit of 300 bytes is preceded by 00 00 01 2C.
    for (const auto nal : split_annex_b({packet.data, static_cast<std::size_t>(packet.size)})) {
        const auto type = nal_unit_type(nal, hevc);
        if (is_parameter_set(type, hevc) || is_access_unit_delimiter(type, hevc)) continue;
        const auto length = static_cast<std::uint32_t>(nal.size());
        const std::uint8_t prefix[4] = {std::uint8_t(length >> 24), std::uint8_t(length >> 16),
                                        std::uint8_t(length >> 8), std::uint8_t(length)};
        sample.data.insert(sample.data.end(), prefix, prefix + 4);
        sample.data.insert(sample.data.end(), nal.begin(), nal.end());
    }
    // The encoder's global headers, in the order the codec's format description lists them.
    const std::span<const std::uint8_t> headers(context_->extradata,
                                                static_cast<std::size_t>(context_->extradata_size));
    const auto units = split_annex_b(headers);
    // Takes the first unit of each wanted type and skips a type that isn't there. Every sample
    // carries these copies, not only keyframes.
    for (const std::uint8_t wanted : hevc ? std::vector<std::uint8_t>{32, 33, 34} : std::vector<std::uint8_t>{7, 8}) {
        for (const auto nal : units) {
            if (nal_unit_type(nal, hevc) == wanted) {
                sample.parameter_sets.emplace_back(nal.begin(), nal.end());
                break;
            }
        }
    }
    return sample;
}

}  // namespace lumaris::platform
