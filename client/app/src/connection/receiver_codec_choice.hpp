#pragma once

#include <QString>
#include <QStringList>

#include <expected>
#include <functional>

namespace lumaris::app {

// The MIME types of the video codecs that the WebRTC engine can receive ("video/H264", ...), or
// why they could not be read. The engine lives in the program, so its owner passes this in.
using VideoReceiverCodecQuery = std::function<std::expected<QStringList, QString>()>;

// The codec to use on the WebRTC path: "auto" and "h264" as they are; any other codec only when
// the engine can receive it ("h265" as "video/h265" or "video/hevc", the rest as "video/av1"),
// else "auto" with a warning.
QString effectiveDirectConnectCodec(const QString& codec, const VideoReceiverCodecQuery& receiverCodecs);

}  // namespace lumaris::app
