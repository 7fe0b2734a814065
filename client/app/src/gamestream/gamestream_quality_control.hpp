#pragma once

#include <QByteArray>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "gamestream/gamestream_adaptive_bitrate_controller.hpp"
#include "gamestream/gamestream_adaptive_fps_commit_gate.hpp"
#include "gamestream/gamestream_adaptive_resolution_controller.hpp"
#include "gamestream/gamestream_audio_reception.hpp"
#include "gamestream/gamestream_control_channel.hpp"
#include "gamestream/gamestream_quality_gates.hpp"
#include "gamestream/gamestream_quality_request_serializer.hpp"
#include "gamestream/gamestream_quality_setup.hpp"
#include "gamestream/gamestream_stats_window.hpp"

namespace lumaris::app {

// Quality control of one session: manual and adaptive quality requests through one serializer,
// the host's commits and display replies, and the one-second statistics tick that drives the
// bitrate, frame-rate and resolution loops. Only what the host acknowledged (under protocol 3,
// only what it committed) is applied; a pending manual change pauses the loops. Lives on the UI
// loop inside the media session, whose control channel and counters it uses.
class GameStreamQualityControl {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::seconds kStatisticsInterval{1};

    // All must outlive the quality control.
    GameStreamQualityControl(Clock& clock, GameStreamControlChannel& control, const GameStreamControlPath& path,
                             const GameStreamReceptionCounters& counters);
    ~GameStreamQualityControl();

    // A launched stream: rates, frame rates and the resolution controller start over; `currency`
    // tells whether the session is still the one launched.
    void begin(GameStreamQualitySetup setup, std::function<bool()> currency);
    void startStatistics();
    // Forgets the session: queued requests end as not sent, gates and controllers start over.
    void reset();

    // True when this change was the newest manual one, acknowledged and applied; nothing when it
    // could not be sent. Height 0 lifts the height limit.
    QCoro::Task<std::optional<bool>> requestQualityChange(int bitrateKbps, int fps, int height);
    // The host's acknowledgement; nothing when nothing was sent.
    QCoro::Task<std::optional<bool>> requestDisplayModes();
    QCoro::Task<std::optional<bool>> setHostDisplayResolution(int width, int height);
    void setDisplayModesListener(GsDisplayModesListener listener) { displayModesListener_ = std::move(listener); }
    void setDisplayChangeListener(GsDisplayChangeListener listener) { displayChangeListener_ = std::move(listener); }
    // The decoder shows frames of this size.
    void reportDecodedDimensions(int width, int height);

    int targetBitrateKbps() const { return bitrate_.targetKbps(); }
    int currentBitrateKbps() const { return bitrate_.currentKbps(); }
    int currentFps() const { return currentFps_; }
    int targetFps() const { return targetFps_; }
    // The launched height when dimensions may change under protocol 2 or more.
    std::optional<int> dynamicResolutionCeilingHeight() const;
    const std::optional<GameStreamAdaptiveResolutionController>& resolution() const { return resolution_; }

    GameStreamStatsWindow& statsWindow() { return window_; }

    // The control channel's reply and reliability reports.
    bool handleReply(const QByteArray& plaintext);
    void onReliableSuccess() { bitrate_.reportReliableControlSuccess(); }
    void onReliableFailure(std::uint8_t messageType);

    // The statistics tick's work, for a tick of the timer.
    void collectStatistics();

private:
    struct Currency {
        std::int64_t epoch = 0;
    };

    bool canSend() const;
    bool isCurrent(Currency currency) const;
    Currency currency() const { return {epoch_}; }
    bool resolutionEnabled() const { return resolution_ && resolution_->enabled(); }
    TimePoint now() const { return clock_.steadyNow(); }

    // requests
    GameStreamQualityRequestSerializer::Waiter sendQualityRequest(
        int bitrateKbps, int fps, std::optional<GsAdaptiveResolutionDecision> resolutionDecision = std::nullopt);
    QCoro::Task<std::optional<GsQualityRequestResult>> dispatchQualityIntent(GsQualityRequestIntent intent);
    std::optional<int> appliedFps(const std::optional<GsQualityCommit>& commit, int fromFps, int requestedFps) const;
    void applyManualChange(const GsQualityRequestResult& result, int bitrateKbps, int fps, int height);
    QCoro::Task<std::optional<bool>> sendDisplayRequest(QByteArray plaintext);

    // replies
    std::expected<bool, GameStreamError> handleQualityCommit(const QByteArray& plaintext);
    std::expected<bool, GameStreamError> handleDisplayModesResponse(const QByteArray& plaintext);
    std::expected<bool, GameStreamError> handleDisplayChangeResponse(const QByteArray& plaintext);

    // adaptive loops
    void scheduleStatistics();
    void runAdaptiveBitrate(bool hadFrames, double loss, bool congested, std::int64_t incompleteFrames);
    QCoro::Task<> finishBitrateDecision(GsAdaptiveBitrateDecision decision,
                                        GameStreamQualityRequestSerializer::Waiter waiter, double loss,
                                        std::int64_t incompleteFrames);
    void runAdaptiveFps(bool hadFrames, std::int64_t backPressureEvents, std::int64_t presentationSkips);
    void requestAdaptiveFps(int fps, bool pastCeiling, bool decrease);
    QCoro::Task<> finishFpsRequest(GsAdaptiveFpsRequest request, GameStreamQualityRequestSerializer::Waiter waiter);
    void runAdaptiveResolution(bool congested);
    int desiredFps() const;
    bool adaptiveLoopsMayRun() const;

    Clock& clock_;
    GameStreamControlChannel& control_;
    const GameStreamControlPath& path_;
    const GameStreamReceptionCounters& counters_;

    GameStreamQualitySetup setup_;
    std::function<bool()> sessionCurrency_;
    std::int64_t epoch_ = 0;
    bool streaming_ = false;

    GameStreamQualityRequestSerializer serializer_;
    GameStreamManualQualityCommitGate manual_;
    GameStreamQualityCommitSequenceGate commitSequence_;
    std::map<std::uint32_t, GsQualityCommit> commits_;
    std::optional<std::uint32_t> latestDimensionSequence_;
    GsDisplayModesListener displayModesListener_;
    GsDisplayChangeListener displayChangeListener_;

    GameStreamAdaptiveBitrateController bitrate_;
    GameStreamAdaptiveFpsCommitGate fpsGate_;
    std::optional<GameStreamAdaptiveResolutionController> resolution_;
    bool decodedDimensionsReported_ = false;
    int currentFps_ = 0;
    int targetFps_ = 0;
    std::optional<TimePoint> lastFpsChange_;
    std::optional<TimePoint> fpsHealthySince_;
    std::optional<int> pressureCeiling_;

    GameStreamStatsWindow window_;
    GameStreamReceptionCounters countersAtLastTick_;
    std::int64_t backPressureStreak_ = 0;
    std::optional<TimePoint> lastStatistics_;
    std::unique_ptr<ClockTimer> statisticsTimer_;
    // Continuations stop once it has expired.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace lumaris::app
