#include <gtest/gtest.h>

#include "await_task.hpp"
#include "core/remote_quality_rates.hpp"
#include "session_peers_fixture.hpp"

// The quality a viewer session asks the test host for over the reliable input channel, and what
// it records of the host's answers.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;
using testing::waitWithin;

class RemoteSessionQuality : public testing::SessionPeersFixture {
protected:
    // The host's quality requests once it has received `count` of them; empty otherwise.
    QList<QJsonObject> requestsOnceThere(qsizetype count) {
        if (!waitUntil([&] { return host->qualityRequests().size() >= count; }, 20s)) return {};
        return host->qualityRequests();
    }
};

TEST_F(RemoteSessionQuality, ANewInputChannelConfirmsTheFreshAdaptiveBaseline) {
    startHost();
    RemoteSessionNotifier* opened = openConnectedSession();
    ASSERT_NE(opened, nullptr);
    const QList<QJsonObject> requests = requestsOnceThere(1);
    ASSERT_EQ(requests.size(), 1);
    const QJsonObject& request = requests.front();
    EXPECT_EQ(request.keys(), (QStringList{"bitrate", "fps", "height", "request_id", "type", "width"}));
    EXPECT_TRUE(request.value(u"width").isNull());
    EXPECT_EQ(request.value(u"bitrate"), QJsonValue(kWebRtcQualityPresets[4].bitrate));
    EXPECT_EQ(request.value(u"fps"), QJsonValue(kWebRtcQualityPresets[4].fps));
    EXPECT_TRUE(request.value(u"request_id").toString().startsWith(u"quality-"));
    ASSERT_TRUE(waitUntil([&] { return logged("Confirmed fresh WebRTC adaptive baseline: 20000kbps, 60fps") == 1; }));
    EXPECT_EQ(opened->quality().currentPreset(), 4);
    EXPECT_EQ(opened->quality().pendingRequests(), 0u);
}

// A host that refuses the asked quality gets one compatible baseline; once it is confirmed, the
// next step down lowers the stream from the baseline instead of raising it to a higher preset.
TEST_F(RemoteSessionQuality, AfterARejectionTheBaselineIsWhereTheNextReductionStarts) {
    startHost({.rejectFirstQualityRequest = true});
    RemoteSessionNotifier* opened = openConnectedSession();
    ASSERT_NE(opened, nullptr);
    const QList<QJsonObject> requests = requestsOnceThere(2);
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[1].value(u"bitrate"), QJsonValue(10000));
    EXPECT_EQ(requests[1].value(u"fps"), QJsonValue(30));
    ASSERT_TRUE(waitUntil([&] { return logged("Host confirmed compatible WebRTC quality baseline") == 1; }));
    EXPECT_EQ(logged("WebRTC quality rejected; trying one compatible baseline"), 1);
    EXPECT_EQ(logged("Fresh WebRTC adaptive baseline was not confirmed"), 1) << "the asked quality itself was refused";

    const int baseline = opened->quality().currentPreset();
    const auto stepped = waitWithin(opened->quality().applyPreset(baseline - 1));
    ASSERT_TRUE(stepped && *stepped);
    const QJsonObject reduced = host->qualityRequests().back();
    EXPECT_LE(reduced.value(u"bitrate").toInt(), 10000);
    EXPECT_LE(reduced.value(u"fps").toInt(), 30);
    EXPECT_EQ(opened->quality().currentPreset(), baseline - 1);
}

TEST_F(RemoteSessionQuality, AnUnansweredRequestIsGivenUpAfterFiveSecondsAndBlocksLaterOnes) {
    startHost();
    host->setQualityAnswer(testing::TestWebRtcHost::QualityAnswer::Silent);
    RemoteSessionNotifier* opened = openConnectedSession();
    ASSERT_NE(opened, nullptr);
    const QList<QJsonObject> requests = requestsOnceThere(1);
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(opened->quality().pendingRequests(), 1u);

    // The request id carries the driven clock's time of sending, in microseconds.
    const qint64 sentMs = requests.front().value(u"request_id").toString().section(u'-', 1, 1).toLongLong() / 1000;
    const std::chrono::milliseconds untilExpiry(sentMs + 5000 - harness.clock.now().toMSecsSinceEpoch());
    ASSERT_GT(untilExpiry, 0ms);
    harness.clock.advance(untilExpiry - 1ms);
    EXPECT_EQ(logged("WebRTC quality send/ack deadline expired; delivery unknown"), 0);
    harness.clock.advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return logged("Fresh WebRTC adaptive baseline was not confirmed") == 1; }));
    EXPECT_EQ(logged("WebRTC quality send/ack deadline expired; delivery unknown"), 1);
    EXPECT_EQ(logged("WebRTC quality delivery became indeterminate; reconnect required"), 1);
    EXPECT_EQ(opened->quality().pendingRequests(), 0u);

    const auto later = waitWithin(opened->quality().applyPreset(3));
    ASSERT_TRUE(later);
    EXPECT_FALSE(*later) << "the channel's quality is unknown until the transport is replaced";
    EXPECT_EQ(host->qualityRequests().size(), 1);
}

}  // namespace
}  // namespace lumaris::app
