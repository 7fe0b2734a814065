/*
 * Table tests for the texts and rules of the remote toolbar: the codec, encoder, decoder and
 * transport lines, the offer of Windows host controls, and resolution names. The functions take
 * plain values and return text, numbers or flags, so no fixture is needed and the cases don't
 * depend on each other.
 */
#include <gtest/gtest.h>

#include "qt_printers.hpp"
#include "ui/remote_media_labels.hpp"

namespace lumaris::app {
namespace {

// The codec label carries the codec and, after a separator such as "·", "/" or ":", the local
// decoder. "HEVC · VideoToolbox" with encoder "NVENC" thus gives "H265 · NVENC (HW)" and "H265 ·
// VideoToolbox". The codec name must stand as a word of its own: "XH264 decoder" counts as
// unknown, and the whole label is then shown as the decoder.
TEST(ActiveMediaDetailsTest, NamesCodecEncoderDecoderAndTransportFromTheLabels) {
    const struct {
        const char* codec;
        const char* encoder;
        const char* transport;
        // Matters when the encoder text is empty: true shows "detecting host encoder...", false
        // leaves the codec name alone.
        bool encoderAwaited;
        // In order: the host's encoder line, the local decoder line and the transport. An empty
        // transport becomes "Detecting...". Encoders that are not recognised as hardware or
        // software, such as "Apple encoder", get no suffix.
        ActiveMediaDetails expected;
    } cases[] = {
        {"HEVC · VideoToolbox", "NVENC", "", true, {"H265 · NVENC (HW)", "H265 · VideoToolbox", "Detecting..."}},
        {"h.264 / avdec_h264",
         " x264 ",
         "GameStream · direct UDP",
         true,
         {"H264 · x264 (SW)", "H264 · avdec_h264", "GameStream · direct UDP"}},
        {"H264 / libavcodec (SW)",
         "libx264",
         "GameStream · direct UDP",
         true,
         {"H264 · libx264 (SW)", "H264 · libavcodec (SW)", "GameStream · direct UDP"}},
        {"AV1",
         "Apple encoder",
         "WebRTC · STUN P2P",
         false,
         {"AV1 · Apple encoder", "AV1 · detecting local decoder...", "WebRTC · STUN P2P"}},
        {"VP9 : libvpx-vp9", "", "x", true, {"VP9 · detecting host encoder...", "VP9 · libvpx-vp9", "x"}},
        // A WebRTC host that sends no statistics never names its encoder: nothing is promised.
        {"H264 · FFmpeg (SW)", "", "WebRTC · direct", false, {"H264", "H264 · FFmpeg (SW)", "WebRTC · direct"}},
        {"H.265",
         "Intel Quick Sync",
         "x",
         true,
         {"H265 · Intel Quick Sync (HW)", "H265 · detecting local decoder...", "x"}},
        {"mystery stream",
         "Software",
         "x",
         true,
         {"Unknown codec · Software (SW)", "Unknown codec · mystery stream", "x"}},
        {"XH264 decoder",
         "",
         "x",
         true,
         {"Unknown codec · detecting host encoder...", "Unknown codec · XH264 decoder", "x"}},
        // A host that names one encoder per codec it offers: the one of the codec in use is named.
        {"H265 / libavcodec (SW)",
         "libx264/libx265",
         "x",
         true,
         {"H265 · libx265 (SW)", "H265 · libavcodec (SW)", "x"}},
        {"H264", "libx264 / libx265", "x", true, {"H264 · libx264 (SW)", "H264 · detecting local decoder...", "x"}},
        {"HEVC",
         "h264_nvenc/hevc_nvenc",
         "x",
         true,
         {"H265 · hevc_nvenc (HW)", "H265 · detecting local decoder...", "x"}},
        {"AV1", "libx264/libsvtav1", "x", true, {"AV1 · libsvtav1", "AV1 · detecting local decoder...", "x"}},
        // Without one part that names the codec in use, the whole text stands.
        {"VP9", "libx264/libx265", "x", true, {"VP9 · libx264/libx265 (SW)", "VP9 · detecting local decoder...", "x"}},
        {"mystery",
         "libx264/libx265",
         "x",
         true,
         {"Unknown codec · libx264/libx265 (SW)", "Unknown codec · mystery", "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec);
        // The labels hold a middle dot outside ASCII, so they must be read as UTF-8; read as
        // Latin-1 the separator would not match.
        EXPECT_EQ(ActiveMediaDetails::fromLabels(QString::fromUtf8(c.codec), QString::fromUtf8(c.encoder),
                                                 QString::fromUtf8(c.transport), c.encoderAwaited),
                  c.expected);
    }
}

// The platform is compared as a whole after trimming and ignoring case: " Windows " passes,
// "windows 11" does not. A Windows host without the capability is refused too.
TEST(RemoteToolbarRulesTest, WindowsHostControlsNeedTheCapabilityAndAWindowsHost) {
    const struct {
        const char* platform;
        bool capable;
        bool offered;
    } cases[] = {
        {"windows", true, true}, {" Windows ", true, true}, {"WINDOWS", true, true}, {"windows", false, false},
        {"macos", true, false},  {"linux", true, false},    {"", true, false},       {"windows 11", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platform);
        EXPECT_EQ(supportsWindowsHostControls(QString::fromLatin1(c.platform), c.capable), c.offered);
    }
}

// GameStreamDirect ignores the WebRTC route: its second row has route StunP2P and still reads
// "direct UDP". For the other modes the route picks the ending, and an unknown route leaves plain
// "WebRTC". An unknown mode stays at "Detecting..." until connected.
TEST(RemoteToolbarRulesTest, TransportAndEncoderLines) {
    using Mode = RemoteTransportMode;
    using Route = WebRtcRoute;
    const struct {
        Mode mode;
        // Read for GameStreamDirect; the unknown mode with this flag set still reads
        // "Detecting...".
        bool stun;
        bool connected;
        Route route;
        const char* line;
    } cases[] = {
        {Mode::GameStreamDirect, true, false, Route::Direct, "GameStream · STUN P2P"},
        {Mode::GameStreamDirect, false, true, Route::StunP2P, "GameStream · direct UDP"},
        {Mode::Unknown, false, true, Route::StunP2P, "WebRTC · STUN P2P"},
        {Mode::Unknown, true, false, Route::Direct, "Detecting..."},
        {Mode::WebRtc, false, false, Route::StunP2P, "WebRTC · STUN P2P"},
        // A LAN pair of host candidates is no STUN path.
        {Mode::WebRtc, false, true, Route::Direct, "WebRTC · direct"},
        {Mode::Unknown, false, true, Route::Relay, "WebRTC · relay"},
        {Mode::WebRtc, false, true, Route::Unknown, "WebRTC"},
    };
    // The expected line is streamed as the message because the loop sets no trace that would tell
    // which row failed.
    for (const auto& c : cases) EXPECT_EQ(remoteTransportLine(c.mode, c.stun, c.connected, c.route), c.line) << c.line;

    EXPECT_EQ(remoteEncoderLine(QStringLiteral("NVENC"), QStringLiteral("x264")), "NVENC");
    // An empty name and an absent one are treated alike: both fall back to the second argument.
    EXPECT_EQ(remoteEncoderLine(QString(), QStringLiteral("x264")), "x264");
    EXPECT_EQ(remoteEncoderLine(std::nullopt, QStringLiteral("x264")), "x264");
}

// A height is found only in text of exactly two numbers around one x, with spaces allowed: "1920 x
// 1080" gives 1080, while "1x2x3" gives nothing rather than a guess.
TEST(RemoteToolbarRulesTest, ResolutionHeightAndSavedName) {
    EXPECT_EQ(resolutionHeightOf(QStringLiteral("1920x1080")), 1080);
    EXPECT_EQ(resolutionHeightOf(QStringLiteral("1920 x 1080")), 1080);
    EXPECT_EQ(resolutionHeightOf(QStringLiteral("1920x")), std::nullopt);
    EXPECT_EQ(resolutionHeightOf(QStringLiteral("1920")), std::nullopt);
    EXPECT_EQ(resolutionHeightOf(QStringLiteral("1x2x3")), std::nullopt);
    EXPECT_EQ(resolutionHeightOf(QString()), std::nullopt);

    // Height 0 means the native size. A familiar pair gets its short name, 854 x 480 becoming
    // "480p", while 1600 x 900 is spelled out. A height without a width can't be named, so the
    // name passed in is kept.
    const QString fallback = QStringLiteral("chosen");
    EXPECT_EQ(resolutionNameForTarget(std::nullopt, 0, fallback), "Native");
    EXPECT_EQ(resolutionNameForTarget(1920, 1080, fallback), "1080p");
    EXPECT_EQ(resolutionNameForTarget(854, 480, fallback), "480p");
    EXPECT_EQ(resolutionNameForTarget(1600, 900, fallback), "1600x900");
    EXPECT_EQ(resolutionNameForTarget(std::nullopt, 720, fallback), "chosen");
}

}  // namespace
}  // namespace lumaris::app
