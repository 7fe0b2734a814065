/*
 * Scans an SDP offer line by line to find out whether its video can be decoded here. Each `m=`
 * line switches the video state on or off, and the `a=rtpmap:` lines under a live video section
 * supply the codec names.
 */
#include "session/remote_video_codecs.hpp"

#include <QStringView>

namespace lumaris::app {
namespace {

// Payload formats that carry another payload's packets again rather than pictures of their own.
bool carriesOtherPayloads(QStringView name) {
    return name.compare(u"rtx", Qt::CaseInsensitive) == 0 || name.compare(u"red", Qt::CaseInsensitive) == 0 ||
           name.compare(u"ulpfec", Qt::CaseInsensitive) == 0 || name.startsWith(u"flexfec", Qt::CaseInsensitive);
}

}  // namespace

std::optional<QStringList> undecodableRemoteVideoCodecs(const QString& sdp, const QStringList& decodable) {
    QStringList offered;
    bool inVideo = false;
    for (QStringView line : QStringView(sdp).split(u'\n')) {
        if (line.endsWith(u'\r')) line.chop(1);
        if (line.startsWith(u"m=")) {
            const auto fields = line.mid(2).split(u' ', Qt::SkipEmptyParts);
            // "m=video 9 UDP/TLS/RTP/SAVPF 96" turns this on; an audio section or port 0 turns it
            // off until the next `m=` line.
            inVideo = fields.size() > 1 && fields[0] == u"video" && fields[1] != u"0";
            continue;
        }
        if (!inVideo || !line.startsWith(u"a=rtpmap:")) continue;
        // "a=rtpmap:<payload type> <encoding name>/<clock rate>[/<channels>]"
        const qsizetype space = line.indexOf(u' ');
        if (space < 0) continue;
        // "a=rtpmap:98 VP9/90000" yields "VP9".
        const QStringView name = line.mid(space + 1).split(u'/').front().trimmed();
        if (name.isEmpty() || carriesOtherPayloads(name)) continue;
        // One decodable codec settles the answer, whatever was collected before it.
        if (decodable.contains(QStringLiteral("video/") + name.toString(), Qt::CaseInsensitive)) return std::nullopt;
        if (!offered.contains(name, Qt::CaseInsensitive)) offered.append(name.toString());
    }
    if (offered.isEmpty()) return std::nullopt;
    return offered;
}

}  // namespace lumaris::app
