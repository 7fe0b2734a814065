#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace lumaris::app {

// The video codecs a host's offer names when this viewer has a decoder for none of them, each
// once and in the offer's order; nothing when one of them can be decoded or the offer sends no
// video. `decodable` holds MIME types such as "video/H264", compared without regard to case.
// Sections refused with port 0 send nothing; retransmission and repair formats are not codecs.
std::optional<QStringList> undecodableRemoteVideoCodecs(const QString& sdp, const QStringList& decodable);

}  // namespace lumaris::app
