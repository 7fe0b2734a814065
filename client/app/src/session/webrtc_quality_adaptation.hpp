#pragma once

#include <cstdint>

namespace lumaris::app {

enum class WebRtcQualityStep { None, Down, Up };

// Counts poor and good statistics samples and says when to step the preset ladder: down after 5
// poor samples in a row (not below preset 0), up after 10 good ones (not above preset 4; preset 5
// is reached only by saved quality). No step is asked while a request is pending.
class WebRtcQualityAdaptation {
public:
    static constexpr int kPoorSamplesToStepDown = 5;
    static constexpr int kGoodSamplesToStepUp = 10;
    static constexpr int kHighestAdaptivePreset = 4;

    void reset() { poor_ = good_ = 0; }
    WebRtcQualityStep observe(double lossPercent, double jitterMs, std::int64_t roundTripMs, int currentPreset,
                              bool requestPending);

    int poorSamples() const { return poor_; }
    int goodSamples() const { return good_; }

private:
    int poor_ = 0;
    int good_ = 0;
};

bool isPoorWebRtcSample(double lossPercent, double jitterMs, std::int64_t roundTripMs);
bool isGoodWebRtcSample(double lossPercent, double jitterMs, std::int64_t roundTripMs);

// The ladder position a confirmed quality takes when it is not a preset of its own (the compatible
// baseline, a saved quality): its own index when it equals a preset, else one above the highest
// preset with a lower bitrate and no higher frame rate, so that the next step down lowers the
// bitrate without raising the frame rate.
int webRtcPresetIndexForConfirmedQuality(std::int64_t bitrate, std::int64_t fps, int height);

}  // namespace lumaris::app
