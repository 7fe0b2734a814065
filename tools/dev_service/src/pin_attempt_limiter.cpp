/*
 * Counts wrong PINs per pair of device and requester and turns each full round into a lockout. It
 * blocks nothing by itself: wrong PINs count even during a lockout, so a caller has to ask
 * lockedFor before it checks a PIN and report the result afterwards.
 */
#include "pin_attempt_limiter.hpp"

#include <algorithm>

namespace lumaris::dev_service {
namespace {

// Doubling stops growing here, so the lockout stays a sane duration.
constexpr int kMaxDoublings = 16;

}  // namespace

PinAttemptLimiter::PinAttemptLimiter(Now now) : now_(std::move(now)) {}

std::optional<std::chrono::milliseconds> PinAttemptLimiter::lockedFor(const QString& deviceId,
                                                                      const QString& requesterId) const {
    const auto found = attempts_.find({deviceId, requesterId});
    if (found == attempts_.end()) return std::nullopt;
    const auto left = found->second.lockedUntil - now_();
    if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
    // Rounds up, so a remainder of 0.2 ms is reported as 1 ms and not as a lock of zero length.
    return std::chrono::ceil<std::chrono::milliseconds>(left);
}

void PinAttemptLimiter::recordWrongPin(const QString& deviceId, const QString& requesterId) {
    Attempts& attempts = attempts_[{deviceId, requesterId}];
    if (++attempts.wrongInRound < kTriesPerRound) return;
    attempts.wrongInRound = 0;
    // The lockouts before this one set the factor: 0 gives 30 s, 1 gives 60 s, 2 gives 120 s, and
    // from 16 on it stays at 65536 times 30 s, about 23 days.
    attempts.lockedUntil = now_() + kFirstLockout * (1LL << std::min(attempts.lockouts, kMaxDoublings));
    ++attempts.lockouts;
}

void PinAttemptLimiter::recordRightPin(const QString& deviceId, const QString& requesterId) {
    // Erasing the entry also forgets the past lockouts, so the next one is 30 s again.
    attempts_.erase({deviceId, requesterId});
}

}  // namespace lumaris::dev_service
