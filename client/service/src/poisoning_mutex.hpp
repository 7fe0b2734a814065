#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace lumaris::service {

template <typename T>
class PoisoningMutex;

// Exclusive access to the value of a PoisoningMutex. When the holder is left by an exception,
// the value may be half-changed, so the mutex is marked poisoned for good.
template <typename T>
class PoisoningLock {
public:
    PoisoningLock(PoisoningLock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    PoisoningLock& operator=(PoisoningLock&&) = delete;
    ~PoisoningLock() {
        if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_) {
            owner_->poisoned_.store(true, std::memory_order_release);
        }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

private:
    friend class PoisoningMutex<T>;
    explicit PoisoningLock(PoisoningMutex<T>& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

    PoisoningMutex<T>* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
};

// A mutex over a value that refuses every later lock once a holder failed abruptly.
template <typename T>
class PoisoningMutex {
public:
    template <typename... Args>
    explicit PoisoningMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

    // Nothing when the mutex is poisoned (also when it became so while this call waited).
    std::optional<PoisoningLock<T>> lock() {
        if (poisoned()) return std::nullopt;
        PoisoningLock<T> held(*this);
        if (poisoned()) return std::nullopt;
        return std::optional<PoisoningLock<T>>(std::move(held));
    }

    bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

private:
    friend class PoisoningLock<T>;
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace lumaris::service
