/*
 * Decodes length-prefixed H.264 or HEVC samples into BGRA images on a worker thread. open
 * configures the decoder and creates a session only once that has succeeded; decode_frame then
 * queues jobs, and the worker rewrites each into a start-code packet, decodes it, converts the
 * picture into an image from a small pool and calls the output handler. The queue is guarded by
 * mutex_, while the controls have their own mutex and can inject a failure or hold outputs back.
 * Invalidation discards the jobs still queued.
 */
#include "avcodec_decompression_session.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include <atomic>
#include <cstring>

namespace lumaris::platform {
namespace {

// A frame's slices are shared by a few threads; frame threads would hold frames back.
constexpr int kSliceThreads = 4;
constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};
// Images kept for reuse: the one shown, one being drawn and one being decoded, with one to spare.
constexpr std::size_t kPooledImages = 4;

// The parameter sets as an Annex-B stream, which is how the decoders take out-of-band headers.
bool set_extradata(AVCodecContext& context, const VideoFormatDescription& format) {
    // Each set costs its own size plus four bytes: sets of 20 and 4 bytes give 32. The padding
    // that libavcodec requires after the data is allocated and zeroed but not counted in
    // extradata_size.
    std::size_t size = 0;
    for (const auto& set : format.parameter_sets) size += sizeof kStartCode + set.size();
    auto* bytes = static_cast<std::uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (bytes == nullptr) return false;
    // The context owns the buffer from here and frees it with itself, which is why it has to come
    // from libavutil's allocator.
    context.extradata = bytes;
    context.extradata_size = static_cast<int>(size);
    for (const auto& set : format.parameter_sets) {
        bytes = std::copy(std::begin(kStartCode), std::end(kStartCode), bytes);
        bytes = std::copy(set.begin(), set.end(), bytes);
    }
    return true;
}

// Reads a big-endian number of `size` bytes: 01 2C gives 1 * 256 + 44 = 300. A size of zero gives
// 0, which fill_packet rejects.
std::uint32_t read_length(const std::uint8_t* bytes, std::uint32_t size) {
    std::uint32_t length = 0;
    for (std::uint32_t i = 0; i < size; ++i) length = (length << 8) | bytes[i];
    return length;
}

}  // namespace

std::int32_t AvcodecDecompressionSession::open(std::shared_ptr<const VideoFormatDescription> format,
                                               DecompressionOutputHandler output,
                                               std::shared_ptr<AvcodecVideoDecompression::Controls> controls,
                                               std::unique_ptr<DecompressionSession>& session) {
    const AVCodec* codec =
        avcodec_find_decoder(format->codec == VideoCodecType::HEVC ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (codec == nullptr) return decompression_status::kCouldNotFindDecoder;
    // Until everything has succeeded the context is owned here, so each early return frees it and
    // leaves the caller's `session` untouched.
    std::unique_ptr<AVCodecContext, AvDeleter> context(avcodec_alloc_context3(codec));
    if (!context || !set_extradata(*context, *format)) return decompression_status::kDecoderMalfunction;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->thread_type = FF_THREAD_SLICE;
    context->thread_count = kSliceThreads;
    if (avcodec_open2(context.get(), codec, nullptr) < 0) return decompression_status::kDecoderMalfunction;
    session.reset(new AvcodecDecompressionSession(std::move(context), std::move(output), std::move(controls)));
    return decompression_status::kOk;
}

AvcodecDecompressionSession::AvcodecDecompressionSession(std::unique_ptr<AVCodecContext, AvDeleter> context,
                                                         DecompressionOutputHandler output,
                                                         std::shared_ptr<AvcodecVideoDecompression::Controls> controls)
    : output_(std::move(output)),
      controls_(std::move(controls)),
      context_(std::move(context)),
      frame_(av_frame_alloc()),
      packet_(av_packet_alloc()) {
    {
        // Balanced by the decrement in invalidate, which counted_ limits to one per session.
        std::lock_guard lock(controls_->mutex);
        ++controls_->live_sessions;
    }
    // Started last, once the members the worker uses are in place.
    worker_ = std::thread([this] { serve(); });
}

AvcodecDecompressionSession::~AvcodecDecompressionSession() {
    invalidate();
}

std::int32_t AvcodecDecompressionSession::set_real_time(bool) {
    // Every frame is decoded as soon as it comes, which is what real time asks for.
    std::lock_guard lock(mutex_);
    return stopping_ ? decompression_status::kInvalidSession : decompression_status::kOk;
}

std::int32_t AvcodecDecompressionSession::decode_frame(const CompressedVideoSample& sample,
                                                       std::uint64_t frame_reference, bool& dropped) {
    dropped = false;
    {
        std::lock_guard lock(controls_->mutex);
        // An injected failure is used up by the call that returns it, so the next frame is handled
        // normally. It comes ahead of the parameter check and the stopped check.
        if (const auto failure = std::exchange(controls_->decode_failure, std::nullopt)) return *failure;
    }
    if (!sample.block || !sample.format) return decompression_status::kParameterError;
    std::lock_guard lock(mutex_);
    if (stopping_) return decompression_status::kInvalidSession;
    // kOk means only that the job is queued; bad data is reported later through the output
    // handler.
    jobs_.push_back({sample.block, sample.format->nal_unit_header_length, frame_reference});
    work_.notify_one();
    return decompression_status::kOk;
}

void AvcodecDecompressionSession::invalidate() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        work_.notify_all();
    }
    {
        // The worker may be waiting for outputs to be released, under this mutex and not under
        // mutex_. Locking it before notifying ensures that the worker either sees stopping_ or
        // receives the wake-up.
        std::lock_guard lock(controls_->mutex);
        controls_->released.notify_all();
    }
    if (worker_.joinable()) {
        // True when the output handler ends the session from the worker itself, which cannot join
        // its own thread.
        if (worker_.get_id() == std::this_thread::get_id()) {
            worker_.detach();
        } else {
            worker_.join();
        }
    }
    std::lock_guard lock(controls_->mutex);
    // Runs after the join, so the count normally falls only when the worker has finished. The
    // exchange keeps a second call, such as the destructor's, from counting the session down
    // twice.
    if (std::exchange(counted_, false)) --controls_->live_sessions;
}

void AvcodecDecompressionSession::serve() {
    while (true) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        std::shared_ptr<const PixelBuffer> image;
        const auto status = decode(job, image);
        // The wait sits between decoding and output, so a held session has already decoded its
        // current frame; if the session stops meanwhile, that frame is discarded.
        if (!wait_until_released()) return;
        const bool dropped = status == decompression_status::kOk && !image;
        output_(job.reference, status, dropped, std::move(image));
    }
}

bool AvcodecDecompressionSession::wait_until_released() const {
    std::unique_lock lock(controls_->mutex);
    controls_->released.wait(lock, [this] { return !controls_->holding || stopping_; });
    return !stopping_;
}

std::int32_t AvcodecDecompressionSession::decode(const Job& job, std::shared_ptr<const PixelBuffer>& image) {
    // The constructor doesn't check these two allocations, so a failed one shows up here as an
    // error for each frame.
    if (!frame_ || !packet_) return decompression_status::kDecoderMalfunction;
    if (!fill_packet(job)) return decompression_status::kBadData;
    // The reference travels through the decoder as the timestamp, and the loop below uses it to
    // recognise this job's picture.
    packet_->pts = static_cast<std::int64_t>(job.reference);
    const int sent = avcodec_send_packet(context_.get(), packet_.get());
    // Done before the result is checked, so the packet is empty again for the next job whether or
    // not the decoder took it.
    av_packet_unref(packet_.get());
    if (sent < 0) return decompression_status::kBadData;
    auto status = decompression_status::kOk;
    // Reads until the decoder asks for more input. If no picture matches, the status stays kOk
    // without an image, and serve reports a dropped frame.
    while (true) {
        const int received = avcodec_receive_frame(context_.get(), frame_.get());
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) break;
        if (received < 0) return decompression_status::kBadData;
        // Only this frame's picture is its output: with no reordering, nothing older comes later.
        if (frame_->pts == static_cast<std::int64_t>(job.reference)) {
            image = convert(*frame_);
            if (!image) status = decompression_status::kUnsupportedDataFormat;
        }
        av_frame_unref(frame_.get());
    }
    return status;
}

bool AvcodecDecompressionSession::fill_packet(const Job& job) {
    // Each length prefix becomes a four-byte start code, so the packet is the sample's size plus
    // what the shorter prefixes save.
    const auto sample = job.block->data();
    const auto prefix = job.nal_length_size;
    std::size_t size = 0;
    // The first pass checks every length and adds up the packet size, so the second can copy
    // without checks. With two-byte prefixes, a 7-byte sample holding one 5-byte unit becomes a
    // packet of 4 + 5 = 9 bytes.
    for (std::size_t at = 0; at < sample.size();) {
        if (sample.size() - at < prefix) return false;
        const auto length = read_length(sample.data() + at, prefix);
        at += prefix;
        // Comparing with the bytes that remain avoids an addition that could overflow: a length of
        // 10 with 6 bytes left is refused. Refusing zero also ends the loop when the prefix size
        // is zero, where `at` would never advance.
        if (length == 0 || length > sample.size() - at) return false;
        size += sizeof kStartCode + length;
        at += length;
    }
    // An empty sample is refused here, as it would give the decoder a packet without data.
    if (size == 0 || av_new_packet(packet_.get(), static_cast<int>(size)) < 0) return false;
    auto* out = packet_->data;
    for (std::size_t at = 0; at < sample.size();) {
        const auto length = read_length(sample.data() + at, prefix);
        at += prefix;
        out = std::copy(std::begin(kStartCode), std::end(kStartCode), out);
        std::memcpy(out, sample.data() + at, length);
        out += length;
        at += length;
    }
    return true;
}

std::shared_ptr<PixelBuffer> AvcodecDecompressionSession::take_image(std::uint32_t width, std::uint32_t height) {
    // After a change of size the old images leave the pool; one that is still held elsewhere lives
    // until its last holder lets go.
    std::erase_if(images_, [&](const auto& image) { return image->width != width || image->height != height; });
    for (const auto& image : images_) {
        // Held by the pool alone, the image is free again; the fence orders this session's
        // writes after the last holder's reads.
        if (image.use_count() == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);
            return image;
        }
    }
    // Reached when every pooled image is in use. With four pooled already, the new one stays
    // outside the pool and is freed by its last holder, so slow consumers cost allocations but
    // never have an image overwritten.
    auto image = std::make_shared<PixelBuffer>(PixelBuffer::bgra(width, height));
    if (images_.size() < kPooledImages) images_.push_back(image);
    return image;
}

std::shared_ptr<const PixelBuffer> AvcodecDecompressionSession::convert(const AVFrame& frame) {
    const auto format = static_cast<AVPixelFormat>(frame.format);
    PixelPlanes<const std::uint8_t> source{.width = static_cast<std::uint32_t>(frame.width),
                                           .height = static_cast<std::uint32_t>(frame.height)};
    // Both formats have the same three-plane layout; the J variant also implies full range, which
    // is tested below. Formats outside this list, such as 10-bit ones, end as
    // kUnsupportedDataFormat.
    if (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) {
        source.layout = PixelLayout::I420;
    } else if (format == AV_PIX_FMT_NV12) {
        source.layout = PixelLayout::Nv12;
    } else {
        return nullptr;
    }
    for (std::size_t i = 0; i < 3; ++i) {
        source.rows[i] = frame.data[i];
        source.strides[i] = frame.linesize[i];
    }
    auto image = take_image(source.width, source.height);
    auto& plane = image->planes[0];
    const PixelPlanes<std::uint8_t> target{.layout = PixelLayout::Bgra,
                                           .width = source.width,
                                           .height = source.height,
                                           .rows = {plane.bytes.data()},
                                           .strides = {static_cast<int>(plane.bytes_per_row)}};
    // A stream that doesn't state its range is treated as limited range.
    const bool full_range = frame.color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P;
    if (!converter_.convert(source, target, full_range)) return nullptr;
    return image;
}

}  // namespace lumaris::platform
