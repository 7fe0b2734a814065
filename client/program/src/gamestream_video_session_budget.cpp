/*
 * Counts live decompression sessions against a fixed limit, under one mutex.
 */
#include "gamestream_video_session_budget.hpp"

namespace lumaris::program {

bool GameStreamVideoSessionBudget::tryAcquire() {
    std::scoped_lock lock(lock_);
    // Test and increment share one lock, so two threads cannot both take the last slot.
    if (liveSessions_ >= kMaxLiveSessions) return false;
    ++liveSessions_;
    return true;
}

void GameStreamVideoSessionBudget::release() {
    std::scoped_lock lock(lock_);
    if (liveSessions_ > 0) --liveSessions_;
}

int GameStreamVideoSessionBudget::liveSessions() const {
    std::scoped_lock lock(lock_);
    return liveSessions_;
}

}  // namespace lumaris::program
