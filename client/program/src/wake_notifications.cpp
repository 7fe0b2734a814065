/*
 * Keeps callbacks in a map under a mutex and runs a copy of them for each post.
 */
#include "wake_notifications.hpp"

#include <vector>

namespace lumaris::program {

std::uint64_t WakeNotificationCenter::addObserver(Observer observer) {
    std::lock_guard lock(mutex_);
    // The first token is 1, and removal never frees a number for reuse.
    observers_.emplace(++lastToken_, std::move(observer));
    return lastToken_;
}

void WakeNotificationCenter::removeObserver(std::uint64_t token) {
    std::lock_guard lock(mutex_);
    observers_.erase(token);
}

// An observer removed after the copy is made still gets this wake, so what it captures must
// outlive that call.
void WakeNotificationCenter::post(Kind kind) {
    std::vector<Observer> observers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, observer] : observers_) observers.push_back(observer);
    }
    // Outside the lock: an observer may add or remove observers.
    for (const auto& observer : observers) observer(kind);
}

}  // namespace lumaris::program
