/*
 * Checks which codec a direct connect asks for, given what the receiving engine says it can
 * decode. The engine is replaced by a query that returns a fixed list of MIME types or an error. A
 * codec that needs support and does not find it becomes auto.
 */
#include <gtest/gtest.h>

#include "connection/receiver_codec_choice.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

// The list is captured by value, so the query stays valid after the caller's list is gone.
VideoReceiverCodecQuery receiving(QStringList mimeTypes) {
    return [mimeTypes] { return std::expected<QStringList, QString>(mimeTypes); };
}

TEST(ReceiverCodecChoice, ACodecTheEngineCannotReceiveFallsBackToAuto) {
    struct Case {
        const char* codec;
        QStringList engine;
        const char* chosen;
    };
    // H.265 is recognised under either of two MIME names. The codecs h264 and vp9 pass through
    // although the list does not contain them.
    const Case cases[] = {
        {"auto", {}, "auto"},
        {"h264", {}, "h264"},
        {"h265", {"video/H264", "video/H265"}, "h265"},
        {"h265", {"video/HEVC"}, "h265"},
        {"h265", {"video/H264", "video/AV1"}, "auto"},
        {"av1", {"video/AV1"}, "av1"},
        {"av1", {"video/H264", "video/H265"}, "auto"},
        {"vp9", {"video/AV1"}, "vp9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(effectiveDirectConnectCodec(QString::fromLatin1(c.codec), receiving(c.engine)),
                  QString::fromLatin1(c.chosen))
            << c.codec << " with " << c.engine.join(u',').toStdString();
    }
}

TEST(ReceiverCodecChoice, AnUnreadableEngineFallsBackToAuto) {
    const VideoReceiverCodecQuery failing = [] {
        return std::expected<QStringList, QString>(std::unexpect, QStringLiteral("registry unavailable"));
    };
    EXPECT_EQ(effectiveDirectConnectCodec(QStringLiteral("h265"), failing), QStringLiteral("auto"));
    // A query that was not set is treated like one that fails.
    EXPECT_EQ(effectiveDirectConnectCodec(QStringLiteral("h265"), {}), QStringLiteral("auto"));
    // The choice of h264 does not depend on the engine, so the error changes nothing.
    EXPECT_EQ(effectiveDirectConnectCodec(QStringLiteral("h264"), failing), QStringLiteral("h264"));
}

}  // namespace
}  // namespace lumaris::app
