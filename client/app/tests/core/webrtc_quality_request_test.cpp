#include <gtest/gtest.h>

#include <limits>

#include "core/webrtc_quality_request.hpp"
#include "json_object.hpp"

namespace lumaris::app {
namespace {

QJsonObject quality(const QByteArray& fields) {
    return testing::jsonObject(R"({"type":"quality",)" + fields + "}");
}

TEST(WebRtcQualityRequest, ReadsAWellFormedMessage) {
    struct Case {
        const char* fields;
        WebRtcQualityRequest expected;
    };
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
    const QByteArray longId = QByteArray(R"("request_id":")") + QByteArray(129, 'q') + R"(",)";
    const QByteArray longestId = QByteArray(R"("request_id":")") + QByteArray(128, 'q') + R"(",)";
    EXPECT_TRUE(WebRtcQualityRequest::fromMessage(quality(longestId + R"("bitrate":1000,"fps":30)")));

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

    QJsonObject infinite = quality(R"("fps":30)");
    infinite.insert(QStringLiteral("bitrate"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(WebRtcQualityRequest::fromMessage(infinite), std::nullopt);
}

}  // namespace
}  // namespace lumaris::app
