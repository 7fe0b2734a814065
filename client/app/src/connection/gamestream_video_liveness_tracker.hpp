#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>

namespace lumaris::app {

enum class GameStreamVideoLivenessAction { none, requestIdr, holdStaticFrame, fallback };

// Decides, from decoder telemetry, decoded frames and control-channel activity, whether a silent
// GameStream picture is an idle screen (keep the last frame), a starved decoder (ask for a
// key frame) or a dead path (fall back, once). Times are offsets on the owner's stopwatch; frame
// indexes compare in 32-bit serial order. UI loop.
class GameStreamVideoLivenessTracker {
public:
    using Duration = std::chrono::milliseconds;

    static constexpr Duration kRequestIdrAfter{2000};
    static constexpr Duration kDefaultFallbackAfter{5000};
    static constexpr Duration kControlWindow{2500};
    static constexpr int kMaxNoOutputSettlements = 8;

    // Fails with the argument error when `fallbackAfter` does not exceed the key-frame delay.
    static std::expected<GameStreamVideoLivenessTracker, QString> create(
        bool submissionTelemetry, Duration fallbackAfter = kDefaultFallbackAfter);

    void recordSubmissionStarted(std::uint32_t frameIndex, Duration at, bool keyframe);
    // Fails, recording nothing, for a negative outstanding count.
    std::expected<void, QString> recordSubmissionSettled(std::uint32_t frameIndex, Duration at, bool producedOutput,
                                                         std::int64_t nativeOutstandingUnits, bool requiresKeyframe);
    void recordDecodedFrame(Duration at, std::optional<std::uint32_t> frameIndex = std::nullopt,
                            bool nativeProgressWithoutTelemetry = false);
    void recordControlActivity(Duration at) { lastControlAt_ = at; }

    void recordRecoveryIdrDispatched(Duration at);
    void recordRecoveryIdrDeliveryFailed();
    void recordRecoveryIdrAcknowledgment(Duration at, bool acknowledged);
    // Parks the tracker in a recovery that waits for the next dispatched key frame.
    void deferFallback();

    Duration silenceAt(Duration at) const { return at - lastDecodedAt_; }
    // No picture and nothing on the control channel for `quiet`: not merely a still screen.
    bool pictureStoppedAt(Duration at, Duration quiet) const;
    GameStreamVideoLivenessAction poll(Duration at);

private:
    GameStreamVideoLivenessTracker(bool submissionTelemetry, Duration fallbackAfter)
        : fallbackAfter_(fallbackAfter), submissionTelemetry_(submissionTelemetry) {}

    void resetRecovery();
    void resetRecoveryIfResolved(Duration at);
    bool stallConfirmedAt(Duration at) const;
    bool controlHealthyAt(Duration at) const;
    // A recovery that a keyframe submission (or any, when no key frame is awaited) answers.
    void takeRecoveryAsAnswered(Duration at, bool keyframe);
    GameStreamVideoLivenessAction fallBackOnce();

    Duration fallbackAfter_;
    bool submissionTelemetry_;
    Duration lastDecodedAt_{0};
    std::optional<Duration> lastControlAt_;
    std::map<std::uint32_t, Duration> pendingSubmissions_;
    std::map<std::uint32_t, Duration> keyframeWaits_;
    std::set<std::uint32_t> keyframeSubmissions_;
    std::map<std::uint32_t, Duration> noOutputSettlements_;
    std::int64_t outstandingUnits_ = 0;
    std::optional<Duration> outstandingSince_;
    bool recovering_ = false;
    std::optional<Duration> idrDispatchedAt_;
    std::optional<Duration> recoveryAckAt_;
    bool awaitingIdrAck_ = false;
    bool idrDeliveryFailed_ = false;
    bool fallbackEmitted_ = false;
    bool noOutputIdle_ = false;
    bool noOutputIdleArmed_ = false;
    bool recoveryNeedsKeyframe_ = false;
    bool awaitingKeyframe_ = false;
    bool staticFrameHeld_ = false;
};

}  // namespace lumaris::app
