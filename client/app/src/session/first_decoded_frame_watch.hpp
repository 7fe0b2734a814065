#pragma once

#include <QObject>
#include <QSize>

#include <atomic>
#include <functional>
#include <memory>

#include "media_stream_track.hpp"

namespace lumaris::app {

// Tells its owner on the UI loop when the remote video track it watches hands over its first
// decoded picture, and its size, so that the picture counts as shown when it is, and the pointer
// maps onto it, not only from the next statistics poll. Frames come on the engine's streaming thread; the watch lets go
// of the track when it ends.
class FirstDecodedFrameWatch final : public webrtc::VideoSink {
public:
    // `decoded` runs once, on the thread of `context`, unless the watch or `context` is gone by then.
    FirstDecodedFrameWatch(std::shared_ptr<webrtc::MediaStreamTrack> track, QObject* context,
                           std::function<void(QSize)> decoded);
    ~FirstDecodedFrameWatch() override;
    FirstDecodedFrameWatch(const FirstDecodedFrameWatch&) = delete;
    FirstDecodedFrameWatch& operator=(const FirstDecodedFrameWatch&) = delete;

    void onFrame(std::shared_ptr<const webrtc::VideoFrame> frame) override;

private:
    const std::shared_ptr<webrtc::MediaStreamTrack> track_;
    QObject* const context_;
    // Held weakly by the posted call, which may run after the watch is gone.
    const std::shared_ptr<std::function<void(QSize)>> decoded_;
    std::atomic<bool> seen_{false};
};

}  // namespace lumaris::app
