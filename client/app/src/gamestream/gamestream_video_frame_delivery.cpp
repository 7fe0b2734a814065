/*
 * Passes one assembled frame to the session's decoder handler, stamped with the negotiated codec,
 * and reports whether it was handed over. A frame that comes before both codec and handler exist
 * is dropped with a warning and left out of the statistics.
 */
#include "gamestream/gamestream_video_frame_delivery.hpp"

#include "gamestream/gamestream_log.hpp"

namespace lumaris::app {

bool deliverGameStreamVideoFrame(const std::optional<GsVideoCodec>& codec, const GsVideoFrameHandler& handler,
                                 GameStreamVideoStatistics& statistics, GameStreamVideoHandoffFrame frame,
                                 bool fromWorker) {
    if (!codec || !handler) {
        qCWarning(gameStreamSessionLog) << "Dropping encoded frame without a configured decoder";
        return false;
    }
    // Counts each delivered frame but logs just the first, and does so before the bytes are moved
    // away, since the message gives their size.
    if (++statistics.framesAssembled == 1) {
        qCInfo(gameStreamSessionLog).noquote()
            << QStringLiteral("Assembled first GameStream %1 frame (frame=%2, packets=%3, bytes=%4, keyframe=%5%6)")
                   .arg(displayName(*codec))
                   .arg(frame.frameIndex)
                   .arg(frame.packetCount)
                   .arg(frame.bytes.size())
                   .arg(frame.isKeyframe ? QStringLiteral("true") : QStringLiteral("false"))
                   .arg(fromWorker ? QStringLiteral(", isolate=true") : QString());
    }
    // Held for the call: the handler may replace itself while it runs.
    const GsVideoFrameHandler current = handler;
    current(GsVideoFrame{std::move(frame.bytes), *codec, frame.frameIndex, frame.timestamp, frame.isKeyframe});
    // True means the handler was called; it says nothing about whether the decoder accepted the
    // frame.
    return true;
}

}  // namespace lumaris::app
