/*
 * Checks which offered video codecs are reported as undecodable, given session descriptions and a
 * list of decodable types. A list is expected only when a live video section offers codecs and
 * none of them decodes.
 */
#include <gtest/gtest.h>

#include "qt_printers.hpp"
#include "session/remote_video_codecs.hpp"

namespace lumaris::app {
namespace {

TEST(UndecodableRemoteVideoCodecs, NamesTheOfferedVideoOnlyWhenNothingOfItDecodes) {
    const QStringList decodable{QStringLiteral("video/H264"), QStringLiteral("video/H265")};
    // Includes a retransmission format, which must be neither named as a codec nor counted as
    // decodable.
    const QString vp8 = QStringLiteral("a=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\n");
    const struct {
        const char* name;
        QString sdp;
        // No value means there is nothing to report, either because some video decodes or because
        // no live section offers any. Port 0 marks a section as refused, so its codecs are left
        // out. Codec names match in any case, as h264 does against video/H264, and VP8 is named
        // once although it is mapped at both 96 and 101.
        std::optional<QStringList> undecodable;
    } cases[] = {
        {"VP8 first, then H.264",
         QStringLiteral("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97 102\r\n") + vp8 +
             QStringLiteral("a=rtpmap:102 h264/90000\r\n"),
         std::nullopt},
        {"VP8 and VP9 with retransmission and repair",
         QStringLiteral("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99 100\r\n") + vp8 +
             QStringLiteral("a=rtpmap:98 VP9/90000\r\na=rtpmap:99 red/90000\r\na=rtpmap:100 ulpfec/90000\r\n"
                            "a=rtpmap:101 VP8/90000\r\n"),
         QStringList{QStringLiteral("VP8"), QStringLiteral("VP9")}},
        {"VP8 in a refused section, H.264 in another",
         QStringLiteral("v=0\nm=video 0 UDP/TLS/RTP/SAVPF 96\na=rtpmap:96 VP8/90000\n"
                        "m=video 9 UDP/TLS/RTP/SAVPF 102\na=rtpmap:102 H264/90000\n"),
         std::nullopt},
        {"VP8 in a refused section only",
         QStringLiteral("v=0\nm=video 0 UDP/TLS/RTP/SAVPF 96\na=rtpmap:96 VP8/90000\n"), std::nullopt},
        {"audio and data only",
         QStringLiteral("v=0\nm=audio 9 UDP/TLS/RTP/SAVPF 111\na=rtpmap:111 opus/48000/2\n"
                        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"),
         std::nullopt},
        {"audio that nothing here plays, then VP8 video",
         QStringLiteral("v=0\nm=audio 9 UDP/TLS/RTP/SAVPF 0\na=rtpmap:0 PCMU/8000\n"
                        "m=video 9 UDP/TLS/RTP/SAVPF 96\na=rtpmap:96 VP8/90000\n"),
         QStringList{QStringLiteral("VP8")}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(undecodableRemoteVideoCodecs(c.sdp, decodable), c.undecodable) << c.name;
    }
}

}  // namespace
}  // namespace lumaris::app
