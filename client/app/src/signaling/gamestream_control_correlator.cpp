/*
 * Tracks relayed setup requests in a small table and gives each caller a shared outcome to await.
 * registerRequest adds an entry with its own timer; complete, fail, expire and failAll take
 * entries out again and settle them. Each of these moves the outcome out and updates the table
 * first, so code that runs on settling sees a table without that entry.
 */
#include "signaling/gamestream_control_correlator.hpp"

namespace lumaris::app {

GameStreamControlCorrelator::~GameStreamControlCorrelator() {
    close();
}

std::expected<std::shared_ptr<AsyncResult<GameStreamControlOutcome>>, SignalingError>
GameStreamControlCorrelator::registerRequest(const QString& requestId, const QString& expectedSender,
                                             const QString& sessionId, std::chrono::milliseconds timeLimit) {
    if (closed_)
        return std::unexpected(SignalingError::state(QStringLiteral("GameStream control correlator is closed")));
    // Only pending ids count as duplicates; an id can be registered again once its entry has gone.
    if (find(requestId) != pending_.end()) {
        return std::unexpected(SignalingError::state(QStringLiteral("Duplicate GameStream control request id")));
    }
    if (pending_.size() >= kMaxPending) {
        return std::unexpected(SignalingError::state(QStringLiteral("Too many pending GameStream control requests")));
    }
    auto outcome = std::make_shared<AsyncResult<GameStreamControlOutcome>>();
    // The callback keeps the outcome's bare address, which expire uses as an identity check and
    // does not dereference.
    auto timer = clock_.startTimer(
        timeLimit, [this, requestId, raw = outcome.get(), timeLimit] { expire(requestId, raw, timeLimit); });
    pending_.push_back({requestId, expectedSender, sessionId, outcome, std::move(timer)});
    return outcome;
}

void GameStreamControlCorrelator::expire(const QString& requestId, const AsyncResult<GameStreamControlOutcome>* outcome,
                                         std::chrono::milliseconds timeLimit) {
    const auto entry = find(requestId);
    // The id alone is not enough: after an id is reused, a late callback of the earlier request
    // must not end the newer one.
    if (entry == pending_.end() || entry->outcome.get() != outcome) return;
    // The entry owns the timer that runs this callback; clocks allow a callback to end its timer.
    const auto result = std::move(entry->outcome);
    // Erasing may destroy the callback whose captured string `requestId` refers to, so `requestId`
    // must not be read after this.
    pending_.erase(entry);
    result->settle(
        std::unexpected(SignalingError::timeout(QStringLiteral("GameStream control request timed out"), timeLimit)));
}

bool GameStreamControlCorrelator::complete(const GameStreamControlResponse& response) {
    const auto entry = find(response.requestId);
    if (entry == pending_.end()) return false;
    if (response.fromId != entry->expectedSender || response.sessionId != entry->sessionId) return false;
    // Taken out before the erase, which destroys the entry and invalidates the iterator.
    const auto outcome = std::move(entry->outcome);
    pending_.erase(entry);
    outcome->settle(response);
    return true;
}

bool GameStreamControlCorrelator::fail(const QString& requestId, const SignalingError& error) {
    const auto entry = find(requestId);
    if (entry == pending_.end()) return false;
    const auto outcome = std::move(entry->outcome);
    pending_.erase(entry);
    outcome->settle(std::unexpected(error));
    return true;
}

void GameStreamControlCorrelator::failAll(const SignalingError& error) {
    // Moved to a local vector so that a registration or failure triggered while settling cannot
    // disturb the loop.
    const std::vector<Pending> snapshot = std::move(pending_);
    pending_.clear();
    for (const Pending& entry : snapshot) entry.outcome->settle(std::unexpected(error));
}

void GameStreamControlCorrelator::close() {
    if (closed_) return;
    // Set before failAll, so a waiter that reacts to its failure by registering again is refused.
    closed_ = true;
    failAll(SignalingError::state(QStringLiteral("GameStream control correlator is closed")));
}

std::vector<GameStreamControlCorrelator::Pending>::iterator GameStreamControlCorrelator::find(
    const QString& requestId) {
    return std::ranges::find_if(pending_, [&](const Pending& entry) { return entry.requestId == requestId; });
}

}  // namespace lumaris::app
