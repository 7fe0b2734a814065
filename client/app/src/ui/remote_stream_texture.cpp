/*
 * Keeps the newest decoded frame and turns it into an RGB image only when one is asked for. The
 * frame callback just swaps a shared pointer under the mutex and signals, so a frame replaced
 * before the next paint is never converted. The converted image and its source frame are not
 * covered by the mutex, so copyPixelBuffer must not run on two threads at once.
 */
#include "ui/remote_stream_texture.hpp"

#include "pixel_conversion.hpp"

namespace lumaris::app {

RemoteStreamTexture::RemoteStreamTexture(std::function<void()> frameAvailable)
    : frameAvailable_(std::move(frameAvailable)), converter_(std::make_unique<platform::PixelConverter>()) {}

RemoteStreamTexture::~RemoteStreamTexture() = default;

void RemoteStreamTexture::onFrame(std::shared_ptr<const webrtc::VideoFrame> frame) {
    {
        const std::lock_guard lock(mutex_);
        latest_ = std::move(frame);
    }
    // Called after the lock is released, so a callback that leads straight back to copyPixelBuffer
    // cannot deadlock.
    if (frameAvailable_) frameAvailable_();
}

QImage RemoteStreamTexture::copyPixelBuffer() {
    std::shared_ptr<const webrtc::VideoFrame> frame;
    {
        const std::lock_guard lock(mutex_);
        frame = latest_;
    }
    // A repaint of the same frame costs no conversion; before the first frame this returns a null
    // QImage.
    if (!frame || frame == converted_) return image_;
    const int width = frame->width();
    const int height = frame->height();
    if (width <= 0 || height <= 0) return image_;
    QImage image(width, height, QImage::Format_RGB32);
    platform::PixelPlanes<const std::uint8_t> source{.layout = platform::PixelLayout::I420,
                                                     .width = static_cast<std::uint32_t>(width),
                                                     .height = static_cast<std::uint32_t>(height)};
    for (int plane = 0; plane < 3; ++plane) {
        source.rows[plane] = reinterpret_cast<const std::uint8_t*>(frame->plane(plane).data());
        source.strides[plane] = frame->stride(plane);
    }
    // RGB32 lies in memory blue first, as the scaler writes BGRX.
    const platform::PixelPlanes<std::uint8_t> target{.layout = platform::PixelLayout::Bgrx,
                                                     .width = static_cast<std::uint32_t>(width),
                                                     .height = static_cast<std::uint32_t>(height),
                                                     .rows = {image.bits()},
                                                     .strides = {static_cast<int>(image.bytesPerLine())}};
    // On failure converted_ stays as it was, so the old picture remains and the next paint tries
    // this frame again.
    if (!converter_->convert(source, target, false)) return image_;
    converted_ = std::move(frame);
    image_ = std::move(image);
    return image_;
}

}  // namespace lumaris::app
