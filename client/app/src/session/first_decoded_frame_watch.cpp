/*
 * Stays registered as a sink of the track for its whole lifetime and turns the first frame into
 * one queued call on the thread of context_.
 */
#include "session/first_decoded_frame_watch.hpp"

#include "video_frame.hpp"

namespace lumaris::app {

FirstDecodedFrameWatch::FirstDecodedFrameWatch(std::shared_ptr<webrtc::MediaStreamTrack> track, QObject* context,
                                               std::function<void(QSize)> decoded)
    : track_(std::move(track)),
      context_(context),
      decoded_(std::make_shared<std::function<void(QSize)>>(std::move(decoded))) {
    track_->addSink(this);
}

FirstDecodedFrameWatch::~FirstDecodedFrameWatch() {
    track_->removeSink(this);
}

void FirstDecodedFrameWatch::onFrame(std::shared_ptr<const webrtc::VideoFrame> frame) {
    if (seen_.exchange(true)) return;
    // A null frame also uses up the single report and passes on an invalid QSize, so the receiver
    // must accept one.
    const QSize size = frame ? QSize(frame->width(), frame->height()) : QSize();
    QMetaObject::invokeMethod(
        context_,
        [decoded = std::weak_ptr(decoded_), size] {
            const auto call = decoded.lock();
            if (call && *call) (*call)(size);
        },
        Qt::QueuedConnection);
}

}  // namespace lumaris::app
