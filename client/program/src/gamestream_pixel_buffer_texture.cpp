/*
 * Lends the newest decoded image to the engine as a QImage over the same pixels, with image, frame
 * index and publication time replaced under one lock so that a pull sees them matching.
 */
#include "gamestream_pixel_buffer_texture.hpp"

namespace lumaris::program {
namespace {

using HeldImage = std::shared_ptr<const platform::PixelBuffer>;

// QImage calls this when its last copy sharing the pixels goes, which drops the extra reference
// allocated in copyPixelBuffer.
void releaseHeldImage(void* held) {
    delete static_cast<HeldImage*>(held);
}

}  // namespace

void GameStreamPixelBufferTexture::publish(std::shared_ptr<const platform::PixelBuffer> image, std::int64_t frameIndex,
                                           std::uint64_t publishedAtNs) {
    std::scoped_lock lock(lock_);
    pixelBuffer_ = std::move(image);
    publishedFrameIndex_ = frameIndex;
    publishedAtNs_ = publishedAtNs;
}

void GameStreamPixelBufferTexture::clear() {
    publish(nullptr, -1, 0);
}

QImage GameStreamPixelBufferTexture::copyPixelBuffer() {
    const auto now = clock_->now_ns();
    std::scoped_lock lock(lock_);
    if (!pixelBuffer_ || pixelBuffer_->planes.empty()) return {};
    pulls_.lastPulledFrameIndex = publishedFrameIndex_;
    // The clock is read before the lock, so a publish may slip in between; that counts as 0
    // instead of wrapping. 2,500,000 ns gives 2500 us.
    pulls_.lastPullLatencyUs = now > publishedAtNs_ ? static_cast<std::int64_t>((now - publishedAtNs_) / 1000) : 0;
    ++pulls_.pullCount;
    // The image shares the held pixels and keeps them alive for as long as the engine draws it.
    const auto& plane = pixelBuffer_->planes.front();
    return QImage(plane.bytes.data(), static_cast<int>(pixelBuffer_->width), static_cast<int>(pixelBuffer_->height),
                  static_cast<qsizetype>(plane.bytes_per_row), QImage::Format_RGB32, &releaseHeldImage,
                  new HeldImage(pixelBuffer_));
}

GameStreamPixelBufferTexture::Pulls GameStreamPixelBufferTexture::pulls() const {
    std::scoped_lock lock(lock_);
    return pulls_;
}

}  // namespace lumaris::program
