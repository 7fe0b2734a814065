/*
 * Turns a loosely typed status map into a checked snapshot and computes what changed between two
 * of them. Parsing is all or nothing: the first missing, mistyped or out-of-range field ends it
 * with an error naming that field. Counter values sit in an array in the order of kCounterNames,
 * which parsing, differences and lookup by name all rely on.
 */
#include "gamestream/gamestream_native_video_snapshot.hpp"

#include <algorithm>

namespace lumaris::app {

namespace {

constexpr std::int64_t kNativeSnapshotCounterMax = 9'007'199'254'740'991;
constexpr std::int64_t kNativeSnapshotIndexMax = 4'294'967'295;

// A missing key, a non-integer, a value that does not fit 64 bits and a value outside the
// inclusive range all give the same empty result, so the caller reports them alike.
std::optional<std::int64_t> nativeSnapshotInteger(const engine::ValueMap& map, std::string_view key,
                                                  std::int64_t minimum, std::int64_t maximum) {
    const engine::Value* value = map.find(key);
    if (value == nullptr || !value->isInteger()) return std::nullopt;
    const auto number = value->asInt64();
    if (!number || *number < minimum || *number > maximum) return std::nullopt;
    return number;
}

GameStreamError invalidNativeVideo(std::string_view what) {
    return GameStreamError::format(QStringLiteral("Invalid native video ") +
                                   QString::fromLatin1(what.data(), static_cast<qsizetype>(what.size())));
}

}  // namespace

std::expected<GameStreamNativeVideoSnapshot, GameStreamError> GameStreamNativeVideoSnapshot::parse(
    const engine::Value& value) {
    const engine::ValueMap* map = value.asMap();
    if (map == nullptr)
        return std::unexpected(GameStreamError::format(QStringLiteral("Invalid native video snapshot")));
    GameStreamNativeVideoSnapshot snapshot;
    for (std::size_t i = 0; i < kCounterNames.size(); ++i) {
        const auto counter = nativeSnapshotInteger(*map, kCounterNames[i], 0, kNativeSnapshotCounterMax);
        if (!counter) return std::unexpected(invalidNativeVideo(kCounterNames[i]));
        snapshot.counters_[i] = *counter;
    }
    const engine::Value* stopped = map->find("stopped");
    const engine::Value* error = map->find("error");
    // The stopped flag is required, while error may be absent or null; both leave error_ empty. An
    // error of another type rejects the snapshot.
    if (stopped == nullptr || !stopped->isBool() || (error != nullptr && !error->isNull() && !error->isString()))
        return std::unexpected(invalidNativeVideo("status"));
    snapshot.stopped_ = *stopped->asBool();
    if (error != nullptr && error->isString()) snapshot.error_ = QString::fromStdString(*error->asString());
    // The lower bound is -1 rather than 0 so that a receiver without a frame still parses.
    const auto lastFrame = nativeSnapshotInteger(*map, "lastFrameIndex", -1, kNativeSnapshotIndexMax);
    if (!lastFrame) return std::unexpected(invalidNativeVideo("lastFrameIndex"));
    const auto lastKeyframe = nativeSnapshotInteger(*map, "lastKeyframeIndex", -1, kNativeSnapshotIndexMax);
    if (!lastKeyframe) return std::unexpected(invalidNativeVideo("lastKeyframeIndex"));
    snapshot.lastFrameIndex_ = *lastFrame;
    snapshot.lastKeyframeIndex_ = *lastKeyframe;
    return snapshot;
}

std::expected<GameStreamNativeVideoSnapshot::Counters, GameStreamError> GameStreamNativeVideoSnapshot::deltaFrom(
    const std::optional<GameStreamNativeVideoSnapshot>& previous) const {
    Counters increases{};
    // Without an earlier snapshot the increases are zeros, not the totals so far, so a first
    // snapshot does not appear as a burst.
    if (!previous) return increases;
    for (std::size_t i = 0; i < counters_.size(); ++i) {
        // From 120 to 150 the increase is 30; from 150 to 120 it is -30, which fails the whole
        // comparison. Parsed counters are never negative, so the subtraction cannot overflow.
        increases[i] = counters_[i] - previous->counters_[i];
        if (increases[i] < 0)
            return std::unexpected(GameStreamError::format(QStringLiteral("Native video counters regressed")));
    }
    return increases;
}

std::int64_t GameStreamNativeVideoSnapshot::counter(std::string_view name) const {
    const auto it = std::ranges::find(kCounterNames, name);
    // An unknown name reads as 0, the same as a counter that has not moved, so a misspelt name
    // goes unnoticed here.
    return it == kCounterNames.end() ? 0 : counters_[static_cast<std::size_t>(it - kCounterNames.begin())];
}

}  // namespace lumaris::app
