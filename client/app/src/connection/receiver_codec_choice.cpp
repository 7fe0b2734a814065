/*
 * Checks a requested codec against what the WebRTC engine reports it can receive, and gives way to
 * "auto" when there is no match or no answer, so an unsupported choice does not reach the
 * connection.
 */
#include "connection/receiver_codec_choice.hpp"

#include "connection/connection_log.hpp"

namespace lumaris::app {

QString effectiveDirectConnectCodec(const QString& codec, const VideoReceiverCodecQuery& receiverCodecs) {
    if (codec == u"auto" || codec == u"h264") return codec;
    const QStringList candidates = codec == u"h265"
                                       ? QStringList{QStringLiteral("video/h265"), QStringLiteral("video/hevc")}
                                       : QStringList{QStringLiteral("video/av1")};
    // Calling an empty std::function would throw, so a missing query becomes an error and takes
    // the same path as a failed one.
    const auto mimeTypes = receiverCodecs ? receiverCodecs()
                                          : std::expected<QStringList, QString>(
                                                std::unexpect, QStringLiteral("no WebRTC engine is available"));
    if (!mimeTypes) {
        qCWarning(connectionServiceLog).noquote()
            << QStringLiteral("Codec capability check failed (%1) — falling back to H.264").arg(mimeTypes.error());
        return QStringLiteral("auto");
    }
    for (const QString& mimeType : *mimeTypes) {
        // Lowered because the engine may write "video/H265" while the candidates are all lower
        // case.
        if (candidates.contains(mimeType.toLower())) return codec;
    }
    qCWarning(connectionServiceLog).noquote()
        << QStringLiteral("Codec \"%1\" is not decodable on this device (video decoders: %2) — falling back to H.264")
               .arg(codec, QStringLiteral("[%1]").arg(mimeTypes->join(QStringLiteral(", "))));
    return QStringLiteral("auto");
}

}  // namespace lumaris::app
