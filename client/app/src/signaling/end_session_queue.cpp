/*
 * Keeps pending session ends in a vector in arrival order and ages them by the `now` that callers
 * pass in. Age is checked only in enqueue and prune, so intents() can still list an expired entry
 * until one of them runs.
 */
#include "signaling/end_session_queue.hpp"

#include <algorithm>

namespace lumaris::app {

QString endSessionKey(const QString& targetId, const QString& sessionId) {
    // The NUL keeps pairs apart: without it "ab" with "c" and "a" with "bc" would share one key.
    return targetId + QChar(u'\0') + sessionId;
}

QString PendingEndSessionIntent::key() const {
    return endSessionKey(targetId, sessionId);
}

bool EndSessionQueue::enqueue(const QString& targetId, const QString& sessionId,
                              std::chrono::steady_clock::time_point now) {
    // Runs before the duplicate check, so an expired intent with the same key cannot block the new
    // one.
    prune(now);
    const QString key = endSessionKey(targetId, sessionId);
    if (std::ranges::any_of(intents_, [&](const auto& intent) { return intent.key() == key; })) return false;
    intents_.push_back({targetId, sessionId, now});
    while (intents_.size() > kCapacity) intents_.erase(intents_.begin());
    return true;
}

void EndSessionQueue::prune(std::chrono::steady_clock::time_point now) {
    // The comparison is strict: an intent aged exactly 600 s stays.
    std::erase_if(intents_, [&](const auto& intent) { return now - intent.createdAt > kLifetime; });
}

bool EndSessionQueue::remove(const QString& key) {
    return std::erase_if(intents_, [&](const auto& intent) { return intent.key() == key; }) > 0;
}

}  // namespace lumaris::app
