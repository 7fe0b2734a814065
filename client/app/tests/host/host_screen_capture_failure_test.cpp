/*
 * Feeds fixed strings and variants straight to the host's capture helpers and compares what comes
 * back, so the tests share no state and may run in any order. The table pins which class a failure
 * text falls into. The message tests then look at the same classes from outside, through the
 * sentence each class puts in front of its cause. The constraint and size tests stand apart from
 * that path: they cover the request sent for a source and the reading of a picture size out of
 * loose settings.
 */
#include <gtest/gtest.h>

#include <QVariantMap>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "host/host_screen_capture_failure.hpp"

// The texts and request shapes of the host's screen capture for WebRTC, without a capturer.
namespace lumaris::app {
namespace {

// One row of the table. The name becomes part of the test's name, so it has to be unique and made
// of letters, digits and underscores.
struct FailureCase {
    const char* name;
    QString text;
    MacScreenCaptureFailure expected;
};

class MacScreenCaptureFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(MacScreenCaptureFailureTest, ClassifiesTheCapturerText) {
    EXPECT_EQ(classifyMacScreenCaptureFailure(GetParam().text), GetParam().expected);
}

// Without the lambda at the end GoogleTest would number the rows, and a failing row could be found
// just by counting.
INSTANTIATE_TEST_SUITE_P(
    Texts, MacScreenCaptureFailureTest,
    ::testing::Values(
        FailureCase{"TccRefusal", QStringLiteral("TCC refused the request"), MacScreenCaptureFailure::permissionDenied},
        FailureCase{"NotAllowedError", QStringLiteral("NotAllowedError: no"),
                    MacScreenCaptureFailure::permissionDenied},
        FailureCase{"KoreanRefusal", QStringLiteral("화면 기록 권한이 없습니다"),
                    MacScreenCaptureFailure::permissionDenied},
        FailureCase{"WindowServer", QStringLiteral("WindowServer stalled"), MacScreenCaptureFailure::unresponsive},
        FailureCase{"StreamCode", QStringLiteral("SCStream error -3808"), MacScreenCaptureFailure::unresponsive},
        FailureCase{"CircuitOpen", QStringLiteral("The capture circuit is open"),
                    MacScreenCaptureFailure::unresponsive},
        FailureCase{"CapturerCoolingDown",
                    QStringLiteral("Screen capture is cooling down after the X server stopped responding"),
                    MacScreenCaptureFailure::unresponsive},
        // A refusal is named before a time-out when the text holds both.
        FailureCase{"PermissionBeforeTimeout", QStringLiteral("timed out: permission denied"),
                    MacScreenCaptureFailure::permissionDenied},
        FailureCase{"Unknown", QStringLiteral("display vanished"), MacScreenCaptureFailure::other}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(LocalScreenCaptureErrorMessage, EachClassHasItsTextAndKeepsTheCause) {
    const QString stalled = localScreenCaptureErrorMessage(QStringLiteral("WindowServer stalled"));
    // The opening and the cause are checked apart, which leaves the sentences between them free to
    // change. The two messages below are pinned whole.
    EXPECT_TRUE(stalled.startsWith(u"Screen capture did not respond. "));
    EXPECT_TRUE(stalled.endsWith(u" (WindowServer stalled)"));

    EXPECT_EQ(localScreenCaptureErrorMessage(QStringLiteral("TCC says no")),
              QStringLiteral("Screen capture was refused. Lumaris Remote needs this computer's X display to share the "
                             "screen and to send it remote keyboard and mouse input; restart the app once the display "
                             "lets it in. (TCC says no)"));
    // "gone" holds no word of a refusal or a stall, so it gets the text of the class `other`.
    EXPECT_EQ(localScreenCaptureErrorMessage(QStringLiteral("gone")),
              QStringLiteral("Screen capture could not start on this computer. Restart the host once the X display "
                             "responds. (gone)"));
}

TEST(LocalScreenCaptureErrorMessage, NamesNoFacilityOfAnotherSystem) {
    // The cause is copied into the message, so these causes must not hold a forbidden name
    // themselves: "WindowServer stalled" would fail the check below by its own words.
    for (const QString& cause :
         {QStringLiteral("permission denied"), QStringLiteral("timed out"), QStringLiteral("x")}) {
        const QString message = localScreenCaptureErrorMessage(cause);
        // The comparison is case-sensitive, and the space after "Mac" keeps a word such as
        // "Machine" from matching.
        for (const char16_t* name : {u"macOS", u"Mac ", u"System Settings", u"Screen Recording", u"Accessibility",
                                     u"WindowServer", u"Privacy & Security"})
            EXPECT_FALSE(message.contains(QStringView(name))) << message.toStdString();
    }
}

TEST(LocalScreenCaptureConstraints, AsksTheProgramCapturerForOneSource) {
    const auto constraints = localScreenCaptureConstraints(QStringLiteral("69733382"), false);
    ASSERT_TRUE(constraints.has_value());
    EXPECT_FALSE(constraints->audio);
    EXPECT_EQ(constraints->deviceId, "69733382");
    EXPECT_EQ(constraints->mandatory.at("frameRate"), webrtc::ConstraintValue(std::int64_t{30}));
    EXPECT_EQ(constraints->mandatory.at("lumarisUseScreenCaptureKit"), webrtc::ConstraintValue(true));
    EXPECT_EQ(constraints->mandatory.at("lumarisShowsCursor"), webrtc::ConstraintValue(false));
    // Closes the set: a constraint added to the request fails here until the test names it too.
    EXPECT_EQ(constraints->mandatory.size(), 3U);

    // Left out, the second argument means that the cursor is shown.
    EXPECT_EQ(localScreenCaptureConstraints(QStringLiteral("1"))->mandatory.at("lumarisShowsCursor"),
              webrtc::ConstraintValue(true));
    EXPECT_EQ(localScreenCaptureConstraints(QString()).error(), QStringLiteral("sourceId is required"));
}

TEST(CapturePixelSize, TakesOnlyWholePositiveNumbers) {
    const auto sizeOf = [](QVariant width, QVariant height) {
        return CapturePixelSize::fromSettings(
            QVariantMap{{QStringLiteral("width"), std::move(width)}, {QStringLiteral("height"), std::move(height)}});
    };
    EXPECT_EQ(sizeOf(1920, 1080), (CapturePixelSize{1920, 1080}));
    // The number's type does not matter as long as its value is whole: a double of 2560.0 gives
    // 2560.
    EXPECT_EQ(sizeOf(2560.0, qint64{1440}), (CapturePixelSize{2560, 1440}));
    EXPECT_EQ(sizeOf(1920.5, 1080), std::nullopt);
    EXPECT_EQ(sizeOf(0, 1080), std::nullopt);
    EXPECT_EQ(sizeOf(-1920, 1080), std::nullopt);
    // Infinity and NaN have to be turned away before any cast, since converting them to an integer
    // is undefined behaviour.
    EXPECT_EQ(sizeOf(std::numeric_limits<double>::infinity(), 1080), std::nullopt);
    EXPECT_EQ(sizeOf(std::nan(""), 1080), std::nullopt);
    // QVariant would convert this text to 1920 if asked for an int, so the type has to be looked
    // at before the value.
    EXPECT_EQ(sizeOf(QStringLiteral("1920"), 1080), std::nullopt);
    EXPECT_EQ(sizeOf(1920, QVariant()), std::nullopt);
    EXPECT_EQ(CapturePixelSize::fromSettings(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace lumaris::app
