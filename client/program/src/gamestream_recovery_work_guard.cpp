/*
 * Adds up the time during which data arrives while a keyframe is awaited, and fails once that
 * exceeds a limit. Each sample is compared with the previous one, whose values are replaced only
 * after the comparison. A snapshot lacking a field fails before it changes any state.
 */
#include "gamestream_recovery_work_guard.hpp"

#include <algorithm>

namespace lumaris::program {
namespace {

std::optional<std::int64_t> recoveryInteger(const engine::ValueMap& snapshot, const char* key) {
    const engine::Value* value = snapshot.find(key);
    if (value == nullptr || !value->isInteger()) return std::nullopt;
    return value->asInt64();
}

std::optional<std::uint64_t> recoveryCounter(const engine::ValueMap& snapshot, const char* key) {
    const auto value = recoveryInteger(snapshot, key);
    // A negative value is refused because the cast would turn -1 into the largest counter.
    if (!value || *value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*value);
}

}  // namespace

std::expected<void, std::string> GameStreamRecoveryWorkGuard::sample(const engine::ValueMap& snapshot,
                                                                     std::uint64_t nowNs) {
    const engine::Value* awaitingValue = snapshot.find("awaitingKeyframe");
    const auto serial = recoveryCounter(snapshot, "idrSerial");
    const auto keyframeIndex = recoveryInteger(snapshot, "lastKeyframeIndex");
    const auto frames = recoveryCounter(snapshot, "framesReceived");
    const auto packets = recoveryCounter(snapshot, "packetsReceived");
    const auto incomplete = recoveryCounter(snapshot, "incompleteFrames");
    if (awaitingValue == nullptr || !awaitingValue->isBool() || !serial || !keyframeIndex || !frames || !packets ||
        !incomplete)
        return std::unexpected(std::string("Native video receiver omitted its recovery state"));
    const bool awaiting = *awaitingValue->asBool();

    const bool progress = *frames > framesReceived_ || *packets > packetsReceived_ || *incomplete > incompleteFrames_;
    const bool changed = *serial != serial_ || *keyframeIndex != keyframeIndex_;
    // The first sample and a clock that went back add nothing. A longer gap is capped: samples 500
    // ms apart add only 100 ms.
    const std::uint64_t elapsed =
        !sampledAtNs_ || nowNs < *sampledAtNs_ ? 0 : std::min(nowNs - *sampledAtNs_, kMaxSampleGapNs);
    if (!awaiting || changed) {
        workNs_ = 0;
    } else if (progress) {
        // Without new data the sum stays as it is; silence neither adds to it nor resets it.
        workNs_ += elapsed;
    }
    serial_ = *serial;
    keyframeIndex_ = *keyframeIndex;
    framesReceived_ = *frames;
    packetsReceived_ = *packets;
    incompleteFrames_ = *incomplete;
    sampledAtNs_ = nowNs;
    // With samples 100 ms apart, the twentieth counted interval reaches 2,000,000,000 ns and
    // fails.
    if (awaiting && workNs_ > kMaxWorkNs)
        return std::unexpected(std::string("GameStream kept receiving dependent video without the requested keyframe"));
    return {};
}

}  // namespace lumaris::program
