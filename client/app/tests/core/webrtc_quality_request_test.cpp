/*
 * Covers a quality request from its JSON message to the sender parameters it changes. The parsing
 * tests build messages through one helper and expect either a complete request or nothing, so one
 * bad field refuses the whole message. The applying test hands a request straight to applyTo, with
 * the source size beside it, and compares the full parameters afterwards. That comparison also
 * proves that a refused request leaves nothing half changed.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/webrtc_quality_request.hpp"
#include "json_object.hpp"

namespace lumaris::app {
namespace {

// Takes the members as JSON text without the outer braces and puts the type in front. The text
// must hold at least one member, because a comma already precedes it.
QJsonObject quality(const QByteArray& fields) {
    return testing::jsonObject(R"({"type":"quality",)" + fields + "}");
}

TEST(WebRtcQualityRequest, ReadsAWellFormedMessage) {
    struct Case {
        const char* fields;
        WebRtcQualityRequest expected;
    };
    // A width or height of 0 means the same as null or a missing one: no limit. Whole numbers
    // written as 5000.0 are accepted, since JSON doesn't tell integers from doubles.
    const Case cases[] = {
        {R"("request_id":"quality-1-0","width":null,"height":1080,"bitrate":20000,"fps":60)",
         {std::nullopt, 1080, 20000, 60}},
        {R"("width":0,"height":0,"bitrate":250,"fps":1)", {std::nullopt, std::nullopt, 250, 1}},
        {R"("width":16384,"bitrate":100000,"fps":120)", {16384, std::nullopt, 100000, 120}},
        {R"("bitrate":5000.0,"fps":30.0,"request_id":null)", {std::nullopt, std::nullopt, 5000, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        EXPECT_EQ(WebRtcQualityRequest::fromMessage(quality(c.fields)), c.expected);
    }
}

TEST(WebRtcQualityRequest, RefusesAnyFieldOutsideItsRule) {
    // The identifier may have up to 128 characters. Both sides of that limit are tested with
    // otherwise valid fields, so only the length can decide the outcome.
    const QByteArray longId = QByteArray(R"("request_id":")") + QByteArray(129, 'q') + R"(",)";
    const QByteArray longestId = QByteArray(R"("request_id":")") + QByteArray(128, 'q') + R"(",)";
    EXPECT_TRUE(WebRtcQualityRequest::fromMessage(quality(longestId + R"("bitrate":1000,"fps":30)")));

    // Each row breaks one rule and keeps the rest valid. The numeric rows sit just past the
    // limits, such as 249 and 100001 for a bitrate that may run from 250 to 100000.
    const QByteArray refused[] = {
        R"("bitrate":249,"fps":30)",
        R"("bitrate":100001,"fps":30)",
        R"("bitrate":1000,"fps":0)",
        R"("bitrate":1000,"fps":121)",
        R"("bitrate":1000,"fps":30.5)",
        R"("bitrate":"1000","fps":30)",
        R"("fps":30)",
        R"("bitrate":1000,"fps":30,"width":16385)",
        R"("bitrate":1000,"fps":30,"height":-1)",
        R"("bitrate":1000,"fps":30,"height":720.5)",
        R"("bitrate":1000,"fps":30,"width":"1280")",
        R"("bitrate":1000,"fps":30,"request_id":"")",
        R"("bitrate":1000,"fps":30,"request_id":7)",
        longId + R"("bitrate":1000,"fps":30)",
    };
    for (const QByteArray& fields : refused) {
        SCOPED_TRACE(fields.toStdString());
        EXPECT_EQ(WebRtcQualityRequest::fromMessage(quality(fields)), std::nullopt);
    }

    // JSON text has no way to write infinity, so the value is inserted into the object after
    // parsing.
    QJsonObject infinite = quality(R"("fps":30)");
    infinite.insert(QStringLiteral("bitrate"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(WebRtcQualityRequest::fromMessage(infinite), std::nullopt);
}

// Two encodings as a sender might hold them before any request.
webrtc::RtpParameters senderParameters() {
    const webrtc::RtpEncodingParameters encoding{
        .maxBitrate = 5'000'000, .maxFramerate = 30.0, .scaleResolutionDownBy = 1.0};
    return {.encodings = {encoding, encoding}, .degradationPreference = webrtc::DegradationPreference::Balanced};
}

// A request applies to every encoding or, when it cannot, leaves the parameters as they were.
TEST(WebRtcQualityRequest, AppliesItsRatesAndAScaleDownThatFitsTheSourceOrNothing) {
    struct Case {
        const char* name;
        std::optional<int> width;
        std::optional<int> height;
        std::optional<int> sourceWidth;
        std::optional<int> sourceHeight;
        std::optional<double> scale;  // none: not applied
        bool encodings = true;
    };
    // The scale is the source size divided by the requested one, the larger ratio wins, and it
    // never drops below 1. For 1280x1080 from 2560x1440 the ratios are 2.0 and about 1.33, so 2.0
    // is used. A limited dimension needs a positive source size, while an unlimited one ignores
    // its source.
    const Case cases[] = {
        {"the dimension that needs more shrinking wins", 1280, 1080, 2560, 1440, 2.0},
        {"a request larger than the source keeps its size", 3840, 2160, 1920, 1080, 1.0},
        {"no limit needs no source size", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1.0},
        {"a height alone needs only the source height", std::nullopt, 720, std::nullopt, 1440, 2.0},
        {"a width alone scales by the width", 1000, std::nullopt, 2500, 100, 2.5},
        {"a width on a source width of 0", 1280, std::nullopt, 0, 1080, std::nullopt},
        {"a width on an unknown source width", 1280, std::nullopt, std::nullopt, 1080, std::nullopt},
        {"a height on a negative source height", std::nullopt, 720, 1920, -1080, std::nullopt},
        {"a height on an unknown source height", 1280, 720, 1920, std::nullopt, std::nullopt},
        {"a sender without encodings", std::nullopt, std::nullopt, 1920, 1080, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WebRtcQualityRequest request{.width = c.width, .height = c.height, .bitrate = 20000, .fps = 60};
        webrtc::RtpParameters parameters = senderParameters();
        if (!c.encodings) parameters.encodings.clear();
        // Copied before the call, so rows without a scale expect exactly the parameters they began
        // with.
        webrtc::RtpParameters expected = parameters;
        if (c.scale) {
            for (webrtc::RtpEncodingParameters& encoding : expected.encodings) {
                // The request counts in kbps and the encoding in bits per second, so 20000 becomes
                // 20'000'000.
                encoding = {.maxBitrate = 20'000'000, .maxFramerate = 60.0, .scaleResolutionDownBy = *c.scale};
            }
            expected.degradationPreference = webrtc::DegradationPreference::MaintainFramerate;
        }
        // The source height comes before the source width here. Both have the same type, so
        // swapping them would still compile.
        EXPECT_EQ(request.applyTo(parameters, c.sourceHeight, c.sourceWidth), c.scale.has_value());
        EXPECT_EQ(parameters, expected);
    }
}

}  // namespace
}  // namespace lumaris::app
