#pragma once

#include <QImage>

#include <functional>

#include <memory>
#include <mutex>

#include "engine/texture_registry.hpp"
#include "video_frame.hpp"

namespace lumaris::platform {
class PixelConverter;
}

namespace lumaris::app {

// The remote video track of a WebRTC viewer session as a texture of the engine: each decoded
// frame (on a GStreamer streaming thread) replaces the last one and is marked available; the view
// converts the latest to RGB when it paints. Registered by its owner, who removes it from the
// track before it goes.
class RemoteStreamTexture final : public webrtc::VideoSink, public engine::Texture {
public:
    // `frameAvailable` runs on the streaming thread after each frame.
    explicit RemoteStreamTexture(std::function<void()> frameAvailable);
    ~RemoteStreamTexture() override;

    void onFrame(std::shared_ptr<const webrtc::VideoFrame> frame) override;
    QImage copyPixelBuffer() override;

private:
    const std::function<void()> frameAvailable_;
    std::mutex mutex_;
    std::shared_ptr<const webrtc::VideoFrame> latest_;
    // The picture last converted, and the frame it came from.
    std::shared_ptr<const webrtc::VideoFrame> converted_;
    QImage image_;
    std::unique_ptr<platform::PixelConverter> converter_;
};

}  // namespace lumaris::app
