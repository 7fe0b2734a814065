/*
 * Covers the quality-control side of a launch from request to log line. The protocol is first
 * chosen from what the host advertises, then written into the launch query, and after the reply it
 * is narrowed to what the host confirmed. The functions share no state; the caller carries the
 * request and the reply from one to the next.
 */
#include "gamestream/gamestream_launch_request.hpp"

namespace lumaris::app {
namespace {

QString decimal(qint64 value) {
    return QString::number(value);
}

}  // namespace

GameStreamQualityRequest chooseGameStreamQualityProtocol(std::optional<qint64> hostQualityControlVersion,
                                                         bool dynamicResolution, GsVideoCodec codec) {
    const qint64 version = hostQualityControlVersion.value_or(1);
    const bool resizable = dynamicResolution && codec != GsVideoCodec::Av1;
    // Version 3 or above gives protocol 3 even when dimensions cannot change, while version 2 is
    // used only when they can. With AV1, a version 3 host gives {3, false} and a version 2 host
    // {1, false}.
    const int protocol = version >= 3 ? 3 : version == 2 && resizable ? 2 : 1;
    return {protocol, protocol >= 2 && resizable};
}

GameStreamControlQuery buildGameStreamLaunchQuery(const GameStreamLaunchParameters& parameters) {
    GameStreamControlQuery query{
        {QStringLiteral("appid"), QStringLiteral("1")},
        {QStringLiteral("mode"),
         QStringLiteral("%1x%2x%3").arg(parameters.width).arg(parameters.height).arg(parameters.fps)},
        {QStringLiteral("bitrate"), decimal(parameters.bitrateKbps)},
        {QStringLiteral("codec"), decimal(codecModeFlag(parameters.codec))},
        {QStringLiteral("localAudioPlayMode"), QStringLiteral("0")},
        {QStringLiteral("surroundAudioInfo"), QStringLiteral("0")},
    };
    if (parameters.parityRepair) {
        query.emplace_back(QStringLiteral("fec"), QStringLiteral("1"));
        query.emplace_back(QStringLiteral("fecmb"), QStringLiteral("1"));
    }
    query.emplace_back(QStringLiteral("cursorprotocol"), QStringLiteral("1"));
    query.emplace_back(QStringLiteral("localcursor"), QStringLiteral("0"));
    // Protocol 1 is not sent; a reply without the element is likewise read as 1.
    if (parameters.quality.protocol >= 2) {
        query.emplace_back(QStringLiteral("qualityprotocol"), decimal(parameters.quality.protocol));
    }
    if (parameters.quality.dimensions) query.emplace_back(QStringLiteral("qualitydimensions"), QStringLiteral("1"));
    if (parameters.displayId) query.emplace_back(QStringLiteral("display_id"), decimal(*parameters.displayId));
    return query;
}

GameStreamQualityNegotiation negotiateGameStreamQuality(const GameStreamQualityRequest& requested,
                                                        const GameStreamLaunchResponse& reply,
                                                        GsVideoCodec requestedCodec, bool dynamicResolution) {
    // Only an exact repeat counts: asking for 3 and getting 2 falls back to 1, not to 2.
    const bool repeated = requested.protocol >= 2 && reply.qualityProtocol == requested.protocol;
    const int protocol = repeated ? requested.protocol : 1;
    return {protocol,
            protocol >= 2 && dynamicResolution && reply.codec != GsVideoCodec::Av1 && reply.codec == requestedCodec};
}

// A field the reply leaves out is neither printed nor taken as a difference. Asking for 1920x1080
// at 60 and getting 1280x720 at 60 prints " 1280x720@60" and the inherited note.
QString describeLaunchedStream(const GameStreamLaunchResponse& reply, const GameStreamLaunchParameters& requested,
                               int negotiatedProtocol) {
    QString text = QStringLiteral("Stream launched successfully with ") + wireName(reply.codec);
    if (reply.width)
        text += QStringLiteral(" %1x%2").arg(*reply.width).arg(reply.height ? decimal(*reply.height) : QString());
    if (reply.fps) text += QStringLiteral("@") + decimal(*reply.fps);
    if (reply.legacyResponse) text += QStringLiteral(" (legacy response)");
    const bool inherited = reply.codec != requested.codec || (reply.width && *reply.width != requested.width) ||
                           (reply.height && *reply.height != requested.height) ||
                           (reply.fps && *reply.fps != requested.fps);
    if (inherited) text += QStringLiteral(" (inherited from the active host stream)");
    if (negotiatedProtocol >= 2) text += QStringLiteral(" (quality-control v%1)").arg(negotiatedProtocol);
    return text;
}

}  // namespace lumaris::app
