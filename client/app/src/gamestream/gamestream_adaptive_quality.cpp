/*
 * Measures the running stream at each statistics tick and feeds the result to three feedback
 * loops, for bitrate, frame rate and resolution. The tick turns packet counters and the window's
 * frame counts into a loss ratio, a congestion flag and a back-pressure streak, then starts a
 * fresh window. Requests carry a bitrate and a frame rate together, so the loops fill in each
 * other's pending values. Bitrate and frame-rate answers arrive in coroutines, which check that
 * the object still lives and the session is still current before they touch state.
 */
#include <cmath>

#include "gamestream/gamestream_log.hpp"
#include "gamestream/gamestream_quality_control.hpp"

namespace lumaris::app {
namespace {

constexpr double kLossCongestion = 0.005;
constexpr int kMinimumAdaptiveFps = 24;
// From 60 fps, repeated decreases ask for 51, 43, 37, 31, 26 and then 24, where the minimum
// replaces 22.
constexpr double kFpsDecreaseFactor = 0.85;
constexpr int kFpsRaiseStep = 3;
constexpr std::chrono::seconds kFpsChangeSpacing{3};
constexpr std::chrono::seconds kFpsRaiseWait{20};
constexpr std::chrono::seconds kFpsProbeWait{60};

QString decimals(double value, int places) {
    return QString::number(value, 'f', places);
}

}  // namespace

void GameStreamQualityControl::startStatistics() {
    streaming_ = true;
    lastStatistics_ = now();
    countersAtLastTick_ = counters_;
    scheduleStatistics();
}

// Each run schedules the next, so ticking stops once sessionCurrency_ is unset or says no. The
// handle is cleared first, which lets the last line see whether the tick itself has already
// started another timer.
void GameStreamQualityControl::scheduleStatistics() {
    statisticsTimer_ = clock_.startTimer(kStatisticsInterval, [this] {
        statisticsTimer_.reset();
        if (!sessionCurrency_ || !sessionCurrency_()) return;
        // The tick calls out to callbacks that may destroy this object or begin another epoch. The
        // local weak pointer is tested before epoch_, since no member may be read once the object
        // is gone.
        const std::weak_ptr<int> lifetime = lifetime_;
        const std::int64_t epoch = epoch_;
        collectStatistics();
        if (!lifetime.expired() && epoch == epoch_ && !statisticsTimer_) scheduleStatistics();
    });
}

// While a manual change is pending the loops make no observations, so an automatic step can't
// compete with it.
bool GameStreamQualityControl::adaptiveLoopsMayRun() const {
    return streaming_ && !manual_.isPending();
}

void GameStreamQualityControl::collectStatistics() {
    if (!lastStatistics_) return;
    const TimePoint tick = now();
    // Whole milliseconds: a tick 900 microseconds after the last gives 0 and returns before the
    // window is cleared, so its counts carry over to the next tick.
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::microseconds>(tick - *lastStatistics_).count() / 1000;
    if (elapsedMs <= 0) return;
    const double seconds = double(elapsedMs) / 1000.0;
    if (window_.expireIncompleteFrames) window_.expireIncompleteFrames();

    const std::int64_t received = counters_.packetsReceived - countersAtLastTick_.packetsReceived;
    const std::int64_t lost = counters_.packetsLost - countersAtLastTick_.packetsLost;
    // The comparison with kLossCongestion is strict: 2 lost of 400 are 0.5 % and pass, 3 are 0.75
    // % and count as congestion. No packets at all counts as no loss.
    const double loss = received + lost > 0 ? double(lost) / double(received + lost) : 0.0;
    const GameStreamLatencySnapshot latency =
        window_.snapshotLatency ? window_.snapshotLatency() : GameStreamLatencySnapshot{};
    const std::int64_t presentationSkips = latency.lateOutputDrops;
    const double handoffAverageMs =
        window_.handoffCount > 0 ? double(window_.handoffSum.count()) / double(window_.handoffCount) / 1000.0 : 0.0;
    const double handoffMaximumMs = double(window_.handoffMaximum.count()) / 1000.0;
    const auto decodedFps = std::llround(double(window_.decodedFrames) / seconds);
    if (setup_.reportState) {
        GsSessionStats stats;
        stats.counters = {0, window_.receivedFrames, window_.decodedFrames, 0, 0};
        setup_.reportState({.stats = stats});
    }
    if (latency.samples > 0 || window_.handoffCount > 0) {
        qCInfo(gameStreamSessionLog).noquote()
            << QStringLiteral(
                   "GS video: %1fps decode=%2ms nativeQ=%3ms nativeTotal=%4ms dispatch=%5ms roundTrip=%6ms "
                   "handoff=%7ms/%8ms handoffDrop=%9 texPull=%10ms loss=%11% fecFix=%12 bitrate=%13k/%14k "
                   "fps=%15/%16 presentSkip=%17 backpressure=%18/%19")
                   .arg(decodedFps)
                   .arg(decimals(latency.decodeMs, 1), decimals(latency.queueMs, 1), decimals(latency.nativeTotalMs, 1),
                        decimals(latency.completionDispatchMs, 1), decimals(latency.channelRoundTripMs, 1),
                        decimals(handoffAverageMs, 1), decimals(handoffMaximumMs, 1))
                   .arg(window_.handoffDrops)
                   .arg(decimals(latency.publishToTexturePullMs, 1), decimals(loss * 100, 2))
                   .arg(window_.parityRepairs)
                   .arg(bitrate_.currentKbps())
                   .arg(bitrate_.targetKbps())
                   .arg(currentFps_)
                   .arg(targetFps_)
                   .arg(presentationSkips)
                   .arg(window_.backPressureEvents)
                   .arg(backPressureStreak_);
    }

    // Counts ticks in a row with back pressure; one tick without it returns the streak to 0, so a
    // lone burst doesn't reach the 2 that count as congestion.
    backPressureStreak_ = window_.backPressureEvents > 0 ? backPressureStreak_ + 1 : 0;
    const bool hadFrames = window_.receivedFrames > 0;
    const bool congested = loss > kLossCongestion || window_.incompleteFrames > 0 || backPressureStreak_ >= 2;
    const std::int64_t incompleteFrames = window_.incompleteFrames;
    const std::int64_t backPressureEvents = window_.backPressureEvents;

    const std::weak_ptr<int> lifetime = lifetime_;
    // Bitrate goes first, so the frame-rate and resolution requests of the same tick carry the
    // rate it has just asked for. A loop can reach outside code that destroys this object, hence
    // the lifetime test after each.
    runAdaptiveBitrate(hadFrames, loss, congested, incompleteFrames);
    if (lifetime.expired()) return;
    runAdaptiveFps(hadFrames, backPressureEvents, presentationSkips);
    if (lifetime.expired()) return;
    // A silent tick, with neither frames nor congestion, is withheld, because the controller would
    // count it as clean time towards a step up.
    if (hadFrames || congested) runAdaptiveResolution(congested);
    if (lifetime.expired()) return;

    window_.clearWindow();
    countersAtLastTick_ = counters_;
    lastStatistics_ = tick;
}

// Raises depend on protocol 3 or later, passed as hostAuthoritative. When no waiter comes back,
// the decision is completed at once as unacknowledged, so that it doesn't stay in flight with no
// answer to come.
void GameStreamQualityControl::runAdaptiveBitrate(bool hadFrames, double loss, bool congested,
                                                  std::int64_t incompleteFrames) {
    if (!adaptiveLoopsMayRun() || bitrate_.targetKbps() <= 0) return;
    const auto decision = bitrate_.observe(setup_.protocol >= 3, hadFrames, congested, now());
    if (!decision) return;
    auto waiter = sendQualityRequest(decision->toKbps, desiredFps());
    if (!waiter) {
        bitrate_.complete(*decision, false, now(), 0);
        return;
    }
    finishBitrateDecision(*decision, std::move(waiter), loss, incompleteFrames);
}

QCoro::Task<> GameStreamQualityControl::finishBitrateDecision(GsAdaptiveBitrateDecision decision,
                                                              GameStreamQualityRequestSerializer::Waiter waiter,
                                                              double loss, std::int64_t incompleteFrames) {
    const std::weak_ptr<int> lifetime = lifetime_;
    const Currency sent = currency();
    const GsQualityRequestResult result = co_await AsyncResult<GsQualityRequestResult>::wait(waiter);
    if (lifetime.expired() || !isCurrent(sent)) co_return;
    // Without a rate in the host's commit, the lowest of the asked rate, the public-route cap and
    // the old rate is assumed, so an unconfirmed raise doesn't count. A derate from 20000 to 14000
    // gives 14000, or 10000 under a cap of 10000; a raise from 14000 to 15000 gives 14000.
    int committedKbps =
        std::min({decision.toKbps, setup_.publicRouteBitrateCapKbps.value_or(decision.toKbps), decision.fromKbps});
    if (result.commit && result.commit->bitrateKbps) committedKbps = *result.commit->bitrateKbps;
    const bool applied = bitrate_.complete(decision, result.acknowledged, now(), committedKbps);
    if (!applied) {
        if (result.acknowledged) {
            qCDebug(gameStreamSessionLog) << "Ignored superseded adaptive bitrate ACK";
        } else {
            qCWarning(gameStreamSessionLog).noquote()
                << QStringLiteral(
                       "Adaptive bitrate request was not acknowledged; retaining %1kbps and forcing a conservative "
                       "derate")
                       .arg(decision.fromKbps);
        }
        co_return;
    }
    if (decision.downgrade) {
        qCInfo(gameStreamSessionLog).noquote()
            << QStringLiteral("Adaptive bitrate: host acknowledged derate to %1kbps (loss=%2%, incompleteFrames=%3)")
                   .arg(decision.toKbps)
                   .arg(decimals(loss * 100, 2))
                   .arg(incompleteFrames);
    } else {
        qCInfo(gameStreamSessionLog).noquote()
            << QStringLiteral("Adaptive bitrate: host acknowledged additive raise to %1kbps (target %2kbps%3)")
                   .arg(decision.toKbps)
                   .arg(bitrate_.targetKbps())
                   .arg(decision.probe ? QStringLiteral(", slow failure-ceiling probe") : QString());
    }
}

// A bitrate or resolution request sent while a step from 60 to 51 is pending must carry 51;
// sending 60 would ask the host to undo the step.
int GameStreamQualityControl::desiredFps() const {
    return fpsGate_.pending() ? fpsGate_.pending()->toFps : currentFps_;
}

// Lowers the rate under decoder pressure and raises it in small steps after healthy time. Pressure
// means back pressure in two ticks running or at least three presentation skips; packet loss plays
// no part here.
void GameStreamQualityControl::runAdaptiveFps(bool hadFrames, std::int64_t backPressureEvents,
                                              std::int64_t presentationSkips) {
    if (!adaptiveLoopsMayRun() || targetFps_ <= 0) return;
    const TimePoint at = now();
    const bool pressure = backPressureStreak_ >= 2 || presentationSkips >= 3;
    if (!hadFrames && !pressure) {
        fpsHealthySince_.reset();
        return;
    }
    if (pressure) {
        fpsHealthySince_.reset();
        // The ceiling is the lowest rate at which pressure was seen. It is recorded before the
        // pending check, so pressure during an open request still counts.
        pressureCeiling_ = pressureCeiling_ ? std::min(*pressureCeiling_, currentFps_) : currentFps_;
    }
    if (fpsGate_.pending()) return;
    if (pressure) {
        if ((lastFpsChange_ && at - *lastFpsChange_ < kFpsChangeSpacing) || currentFps_ <= kMinimumAdaptiveFps) return;
        const int lowered =
            std::max(kMinimumAdaptiveFps, static_cast<int>(std::lround(currentFps_ * kFpsDecreaseFactor)));
        if (lowered >= currentFps_) return;
        requestAdaptiveFps(lowered, false, true);
        qCInfo(gameStreamSessionLog).noquote()
            << QStringLiteral(
                   "Adaptive fps: decoder cannot sustain the stream, requesting %1fps (target %2fps, ceiling %3fps, "
                   "backpressure=%4, presentationSkips=%5)")
                   .arg(lowered)
                   .arg(targetFps_)
                   .arg(pressureCeiling_.value_or(currentFps_))
                   .arg(backPressureEvents)
                   .arg(presentationSkips);
        return;
    }
    if (setup_.protocol < 3) return;
    if (!fpsHealthySince_) fpsHealthySince_ = at;
    if (currentFps_ >= targetFps_) return;
    const int next = std::min(targetFps_, currentFps_ + kFpsRaiseStep);
    // After pressure at 60 fps and a drop to 51, the steps to 54 and 57 need 20 healthy seconds
    // each, while the step to 60 reaches the ceiling and needs 60.
    const bool pastCeiling = pressureCeiling_ && next >= *pressureCeiling_;
    if (at - *fpsHealthySince_ < (pastCeiling ? kFpsProbeWait : kFpsRaiseWait)) return;
    requestAdaptiveFps(next, pastCeiling, false);
    qCInfo(gameStreamSessionLog).noquote()
        << QStringLiteral("Adaptive fps: decoding is comfortable again, requesting %1fps (target %2fps%3)")
               .arg(next)
               .arg(targetFps_)
               .arg(pastCeiling ? QStringLiteral(", probing past the ceiling") : QString());
}

// The gate admits one step at a time. A request that can't be sent is retired at once, yet the
// time stamps move as if it had been answered, so the next try waits its period instead of
// repeating at each tick.
void GameStreamQualityControl::requestAdaptiveFps(int fps, bool pastCeiling, bool decrease) {
    const auto request = fpsGate_.begin(currentFps_, fps, decrease, pastCeiling);
    if (!request) return;
    const auto& inFlight = bitrate_.decisionInFlight();
    auto waiter = sendQualityRequest(inFlight ? inFlight->toKbps : bitrate_.currentKbps(), fps);
    if (!waiter) {
        fpsGate_.retireIfCurrent(*request);
        lastFpsChange_ = now();
        if (!decrease) fpsHealthySince_ = now();
        return;
    }
    finishFpsRequest(*request, std::move(waiter));
}

QCoro::Task<> GameStreamQualityControl::finishFpsRequest(GsAdaptiveFpsRequest request,
                                                         GameStreamQualityRequestSerializer::Waiter waiter) {
    const std::weak_ptr<int> lifetime = lifetime_;
    const Currency sent = currency();
    const GsQualityRequestResult result = co_await AsyncResult<GsQualityRequestResult>::wait(waiter);
    // Retiring comes last because it changes the gate: only an answer that is still valid may
    // close the step, and one whose step was cleared or replaced finds no match and is dropped.
    if (lifetime.expired() || !isCurrent(sent) || !fpsGate_.retireIfCurrent(request)) co_return;
    const TimePoint at = now();
    const std::optional<int> applied =
        result.acknowledged ? appliedFps(result.commit, request.fromFps, result.intent.fps) : std::nullopt;
    lastFpsChange_ = at;
    if (!applied) {
        if (!request.decrease) fpsHealthySince_ = at;
        qCWarning(gameStreamSessionLog).noquote()
            << QStringLiteral("Adaptive fps request was not acknowledged; retaining %1fps").arg(request.fromFps);
        co_return;
    }
    currentFps_ = *applied;
    // For a decrease from 60 to 51, an applied 51 or 48 holds but 55 doesn't; for a raise from 51
    // to 54, a 52 is enough.
    const bool holds =
        request.decrease ? *applied < request.fromFps && *applied <= request.toFps : *applied > request.fromFps;
    if (!holds) {
        if (!request.decrease) fpsHealthySince_ = at;
        qCWarning(gameStreamSessionLog).noquote()
            << QStringLiteral(
                   "Host acknowledged adaptive fps without applying the requested direction (%1->%2, "
                   "applied=%3)")
                   .arg(request.fromFps)
                   .arg(request.toFps)
                   .arg(*applied);
        co_return;
    }
    if (request.decrease) {
        fpsHealthySince_.reset();
    } else {
        // Each raise has to earn its own healthy time, so going from 51 to 60 takes at least a
        // minute.
        fpsHealthySince_ = at;
        // Only a probe that got the full requested rate disproves the ceiling.
        if (request.pastCeiling && *applied >= request.toFps) pressureCeiling_.reset();
    }
}

// No answer is awaited here: the controller keeps the step pending until it is told the outcome or
// its timeout passes. The request repeats the bitrate and frame rate still in flight, so a
// resolution step doesn't revert them.
void GameStreamQualityControl::runAdaptiveResolution(bool congested) {
    if (!adaptiveLoopsMayRun() || setup_.protocol < 2 || !resolution_) return;
    const auto decision = resolution_->observe(congested, now());
    if (!decision) return;
    const auto& inFlight = bitrate_.decisionInFlight();
    sendQualityRequest(inFlight ? inFlight->toKbps : bitrate_.currentKbps(), desiredFps(), decision);
    qCInfo(gameStreamSessionLog).noquote()
        << QStringLiteral("Adaptive resolution: requesting %1x%2 (%3)")
               .arg(decision->width)
               .arg(decision->height)
               .arg(decision->downgrade ? QStringLiteral("congestion") : QStringLiteral("clean recovery"));
}

}  // namespace lumaris::app
