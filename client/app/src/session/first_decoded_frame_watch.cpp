#include "session/first_decoded_frame_watch.hpp"

namespace lumaris::app {

FirstDecodedFrameWatch::FirstDecodedFrameWatch(std::shared_ptr<webrtc::MediaStreamTrack> track, QObject* context,
                                               std::function<void()> decoded)
    : track_(std::move(track)),
      context_(context),
      decoded_(std::make_shared<std::function<void()>>(std::move(decoded))) {
    track_->addSink(this);
}

FirstDecodedFrameWatch::~FirstDecodedFrameWatch() {
    track_->removeSink(this);
}

void FirstDecodedFrameWatch::onFrame(std::shared_ptr<const webrtc::VideoFrame>) {
    if (seen_.exchange(true)) return;
    QMetaObject::invokeMethod(
        context_,
        [decoded = std::weak_ptr(decoded_)] {
            const auto call = decoded.lock();
            if (call && *call) (*call)();
        },
        Qt::QueuedConnection);
}

}  // namespace lumaris::app
