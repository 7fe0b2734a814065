#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace lumaris::native {

// A value behind a mutex that a holder failing with an exception leaves broken: the value may
// be half-updated, so every later `lock` answers nothing instead of handing it out.
template <typename T>
class BreakableLock {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->broken_ = true;
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class BreakableLock;
        explicit Guard(BreakableLock& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}

        BreakableLock* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    template <typename... Args>
    explicit BreakableLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

    std::optional<Guard> lock() {
        Guard guard(*this);
        if (broken_) return std::nullopt;
        return guard;
    }

    // Runs `update` on the value under the lock, unless the lock is broken.
    template <typename Update>
    void with(Update&& update) {
        if (auto guard = lock()) update(**guard);
    }

private:
    std::mutex mutex_;
    bool broken_ = false;  // written and read with mutex_ held
    T value_;
};

}  // namespace lumaris::native
