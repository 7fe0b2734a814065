/*
 * Turns the samples of the current stream into I420 frames for the sink. A sample passes cheap
 * checks first, is converted without the lock, and is then checked again under it, because a stop
 * or a timeout may have taken the stream meanwhile. An accepted frame updates the track settings,
 * ends a recovery that waited for it, reports to the breaker, reaches the sink and finally
 * resolves the start-up.
 */
#include <variant>

#include "lumaris_capture_log.hpp"
#include "lumaris_screen_capture_kit_capturer.hpp"

namespace lumaris::program {
namespace {

// Takes the bytes from the highest down, so 0x41424344 gives "ABCD".
QString fourCharacterCode(std::uint32_t code) {
    QString text;
    for (int shift = 24; shift >= 0; shift -= 8) text.append(QChar(static_cast<char>((code >> shift) & 0xff)));
    return text;
}

// Whether the planes hold the bytes that a bi-planar 4:2:0 picture of its size needs.
bool isCompleteNv12(const platform::PixelBuffer& image) {
    if (image.pixel_format != platform::kPixelFormatNV12VideoRange &&
        image.pixel_format != platform::kPixelFormatNV12FullRange) {
        return false;
    }
    if (image.planes.size() != 2 || image.width == 0 || image.height == 0) return false;
    const auto& luma = image.planes[0];
    const auto& chroma = image.planes[1];
    // Chroma is halved with rounding up: a 641x481 picture needs 241 chroma rows of at least 642
    // bytes, 321 pairs each. The products are computed in 64 bits so that large strides do not
    // wrap, and the last row must be present at its full stride.
    const std::uint64_t chromaRows = (image.height + 1) / 2;
    return luma.bytes_per_row >= image.width && luma.bytes.size() >= std::uint64_t{luma.bytes_per_row} * image.height &&
           chroma.bytes_per_row >= (image.width + 1) / 2 * 2 &&
           chroma.bytes.size() >= chroma.bytes_per_row * chromaRows;
}

std::optional<webrtc::I420Buffer> toI420(platform::PixelConverter& converter, const platform::PixelBuffer& image) {
    if (!isCompleteNv12(image)) return std::nullopt;
    auto frame = webrtc::I420Buffer::create(static_cast<int>(image.width), static_cast<int>(image.height));
    if (!frame) return std::nullopt;
    using Plane = webrtc::I420Buffer::Plane;
    const platform::PixelPlanes<const std::uint8_t> source{
        .layout = platform::PixelLayout::Nv12,
        .width = image.width,
        .height = image.height,
        .rows = {image.planes[0].bytes.data(), image.planes[1].bytes.data()},
        .strides = {static_cast<int>(image.planes[0].bytes_per_row), static_cast<int>(image.planes[1].bytes_per_row)}};
    platform::PixelPlanes<std::uint8_t> target{
        .layout = platform::PixelLayout::I420, .width = image.width, .height = image.height};
    // The target only points into the planes of the frame, which owns the memory, so the converter
    // writes straight into the result.
    for (const Plane plane : {Plane::Y, Plane::U, Plane::V}) {
        const auto index = static_cast<std::size_t>(plane);
        target.rows[index] = reinterpret_cast<std::uint8_t*>(frame->plane(plane).data());
        target.strides[index] = frame->stride(plane);
    }
    if (!converter.convert(source, target, image.pixel_format == platform::kPixelFormatNV12FullRange)) {
        return std::nullopt;
    }
    return frame;
}

bool isUsableStatus(const std::optional<std::int64_t>& status) {
    namespace s = platform::frame_status;
    // A sample without a status counts as usable; the caller still requires an image.
    return !status || (*status != s::kBlank && *status != s::kSuspended && *status != s::kStopped);
}

}  // namespace

void LumarisScreenCaptureKitCapturer::did_output_sample(platform::CaptureStream& stream,
                                                        const platform::SampleBuffer& sample,
                                                        platform::StreamOutputType type) {
    if (stopped_ || type != platform::StreamOutputType::Screen) return;
    SharedStream current;
    {
        std::lock_guard lock(mutex_);
        // Samples still arriving from a stream that was replaced or taken away fail this identity
        // check.
        if (!stream_ || stream_->stream.get() != &stream) return;
        current = stream_;
    }
    const auto* screen = std::get_if<platform::ScreenSample>(&sample);
    if (screen == nullptr || !screen->valid || !screen->data_ready) return;
    if (!isUsableStatus(screen->frame_status) || !screen->image) return;
    const auto& image = *screen->image;
    // Besides limiting the log to one line, this flag tells the wake and stream-loss handling that
    // a picture has arrived.
    if (!loggedFirstFrame_.exchange(true)) {
        const auto stride = image.planes.empty() ? 0u : image.planes.front().bytes_per_row;
        logScreenCapture(QStringLiteral("first frame: %1x%2 stride=%3 format=%4")
                             .arg(image.width)
                             .arg(image.height)
                             .arg(stride)
                             .arg(fourCharacterCode(image.pixel_format)));
    }
    auto frame = toI420(converter_, image);
    if (!frame) {
        logScreenCapture(QStringLiteral("dropping frame: NV12 to I420 failed"));
        return;
    }

    std::optional<std::int64_t> recoveredOnAttempt;
    {
        std::lock_guard lock(mutex_);
        // The lock was released during the conversion, so the stream may no longer be the current
        // one; its frame must not end a newer recovery.
        if (stopped_ || stream_ != current) return;
        usableFrameSettings_ = webrtc::TrackSettings{frame->width(), frame->height(), static_cast<int>(requestedFps_)};
        if (recoveryPending_ && recoveryAwaitingFirstFrame_) {
            recoveredOnAttempt = recoveryAttempt_;
            recoveryPending_ = recoveryInFlight_ = recoveryAwaitingFirstFrame_ = false;
            // The next stream loss gets its full four attempts again.
            recoveryAttempt_ = 0;
        }
    }
    // On every usable frame: the breaker ignores repeats.
    const auto token = current->token.load();
    environment_.health->reportUsableFrame(token);
    environment_.health->finishTransition(token);
    if (recoveredOnAttempt) {
        logScreenCapture(
            QStringLiteral("recovery completed on attempt %1; first usable frame received").arg(*recoveredOnAttempt));
    }
    // The sink runs outside the lock and before resolveStartup, so the first frame has been handed
    // over by the time the start completion is posted.
    sink_(std::move(*frame));
    resolveStartup(std::nullopt);
}

}  // namespace lumaris::program
