/*
 * Checks how network samples become steps on the ladder of quality presets. A sample is judged
 * poor, good or neither; the adaptation counts samples of one kind in a row and answers with a
 * step down after five poor ones or up after ten good ones. The last test covers the way back,
 * from a quality the host confirmed to a position on the ladder, from which later steps are taken.
 */
#include <gtest/gtest.h>

#include "core/remote_quality_rates.hpp"
#include "session/webrtc_quality_adaptation.hpp"

namespace lumaris::app {
namespace {

struct SampleCase {
    double loss;
    double jitter;
    std::int64_t roundTrip;
    bool poor;
    bool good;
};

TEST(WebRtcQualitySamples, AreJudgedAtTheirThresholds) {
    // One value over its limit makes a sample poor: loss above 2 %, jitter above 50 ms or a round
    // trip above 100 ms. A good one needs all three below 0.5 %, 20 ms and 50 ms. The limits
    // themselves are neither, so 2.0 % is not poor and 0.5 % is not good.
    const SampleCase cases[] = {
        {2.0, 0, 0, false, false},  {2.01, 0, 0, true, false}, {0, 50.0, 0, false, false},   {0, 50.1, 0, true, false},
        {0, 0, 100, false, false},  {0, 0, 101, true, false},  {0.4, 19.9, 49, false, true}, {0.5, 0, 0, false, false},
        {0, 20.0, 0, false, false}, {0, 0, 50, false, false},
    };
    for (const SampleCase& sample : cases) {
        SCOPED_TRACE(::testing::Message()
                     << sample.loss << "% " << sample.jitter << " ms " << sample.roundTrip << " ms");
        EXPECT_EQ(isPoorWebRtcSample(sample.loss, sample.jitter, sample.roundTrip), sample.poor);
        EXPECT_EQ(isGoodWebRtcSample(sample.loss, sample.jitter, sample.roundTrip), sample.good);
    }
}

class WebRtcQualitySteps : public ::testing::Test {
protected:
    // The default preset 4 leaves room to step down, as the default 2 of good() leaves room to
    // step up; at the wrong end of the ladder the step would be withheld.
    WebRtcQualityStep poor(int preset = 4, bool pending = false) {
        return adaptation.observe(5, 0, 0, preset, pending);
    }
    WebRtcQualityStep good(int preset = 2, bool pending = false) {
        return adaptation.observe(0, 0, 10, preset, pending);
    }
    // Each value lies between the good and the poor limit, so the sample counts for neither side
    // and breaks a run of poor ones.
    WebRtcQualityStep neutral() { return adaptation.observe(1, 30, 70, 4, false); }

    WebRtcQualityAdaptation adaptation;
};

TEST_F(WebRtcQualitySteps, FivePoorSamplesInARowStepDownOnce) {
    for (int sample = 0; sample < 4; ++sample) EXPECT_EQ(poor(), WebRtcQualityStep::None);
    EXPECT_EQ(neutral(), WebRtcQualityStep::None);
    for (int sample = 0; sample < 4; ++sample) EXPECT_EQ(poor(), WebRtcQualityStep::None) << "the counter was reset";
    EXPECT_EQ(poor(), WebRtcQualityStep::Down);
    EXPECT_EQ(adaptation.poorSamples(), 0);
    EXPECT_EQ(poor(), WebRtcQualityStep::None);
}

TEST_F(WebRtcQualitySteps, TenGoodSamplesInARowStepUpOnce) {
    for (int sample = 0; sample < 9; ++sample) EXPECT_EQ(good(), WebRtcQualityStep::None);
    EXPECT_EQ(good(), WebRtcQualityStep::Up);
    for (int sample = 0; sample < 5; ++sample) good();
    EXPECT_EQ(poor(), WebRtcQualityStep::None);
    EXPECT_EQ(adaptation.goodSamples(), 0) << "a poor sample resets the good ones";
}

TEST_F(WebRtcQualitySteps, StopAtTheEndsOfTheLadderAndWhileARequestIsPending) {
    for (int sample = 0; sample < 8; ++sample) EXPECT_EQ(poor(0), WebRtcQualityStep::None) << "preset 0 is the floor";
    for (int sample = 0; sample < 12; ++sample) EXPECT_EQ(good(4), WebRtcQualityStep::None) << "adaptation stops at 4";
    // These twelve samples pass the ten needed, but the pending request holds the step back. The
    // first sample without a pending request then steps up at once.
    for (int sample = 0; sample < 12; ++sample) EXPECT_EQ(good(2, true), WebRtcQualityStep::None);
    EXPECT_EQ(good(2), WebRtcQualityStep::Up) << "the samples counted while the request was pending still count";
}

TEST(WebRtcConfirmedQuality, TakesTheLadderPositionFromWhichNoStepDownRaisesIt) {
    for (int index = 0; index < static_cast<int>(kWebRtcQualityPresets.size()); ++index) {
        const WebRtcQualityPreset& preset = kWebRtcQualityPresets[index];
        EXPECT_EQ(webRtcPresetIndexForConfirmedQuality(preset.bitrate, preset.fps, preset.height), index);
    }
    // The compatible baseline after a rejection: the step below it must not raise its 10000 kbit/s
    // or its 30 fps.
    const int baseline = webRtcPresetIndexForConfirmedQuality(10000, 30, 0);
    // Position 0 has no step below it, and the next line would index before the start of the
    // table.
    ASSERT_GT(baseline, 0);
    const WebRtcQualityPreset& below = kWebRtcQualityPresets[baseline - 1];
    EXPECT_LE(below.bitrate, 10000);
    EXPECT_LE(below.fps, 30);
    EXPECT_EQ(webRtcPresetIndexForConfirmedQuality(1000, 15, 0), 0);
    EXPECT_EQ(webRtcPresetIndexForConfirmedQuality(50000, 120, 0), 5);
}

}  // namespace
}  // namespace lumaris::app
