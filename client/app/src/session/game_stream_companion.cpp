/*
 * Chooses the companion's features and supplies the delay and the attempt count for its requests;
 * the caller keeps the count and does the waiting.
 */
#include "session/game_stream_companion.hpp"

#include <algorithm>
#include <array>

namespace lumaris::app {

QList<GameStreamCompanionFeature> gameStreamCompanionFeatures(bool clipboardSync) {
    QList<GameStreamCompanionFeature> features{GameStreamCompanionFeature::Cursor,
                                               GameStreamCompanionFeature::MonitorControl};
    if (clipboardSync) features.append(GameStreamCompanionFeature::Clipboard);
    return features;
}

std::chrono::milliseconds gameStreamCompanionRetryDelay(int attempts) {
    using std::chrono::seconds;
    static constexpr std::array<seconds, 6> kDelays{seconds(0), seconds(1), seconds(2),
                                                    seconds(4), seconds(8), seconds(15)};
    // After 3 requests the wait is 4 seconds; from 5 on it stays at 15, and a negative count is
    // treated as 0.
    return kDelays[static_cast<std::size_t>(std::clamp(attempts, 0, 5))];
}

std::expected<void, QString> executeGameStreamCompanionAttempt(
    int attempts, const std::function<void(int count)>& record,
    const std::function<std::expected<void, QString>()>& send) {
    // 0 becomes 1, and 6 stays 6.
    record(std::clamp(attempts + 1, 1, kGameStreamCompanionMaxAttempts));
    return send();
}

}  // namespace lumaris::app
