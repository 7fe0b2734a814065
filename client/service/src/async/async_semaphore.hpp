#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace lumaris::service {

// A counting semaphore for coroutines. Waiters are served first come, first served: a large
// request at the head is not overtaken by smaller ones behind it. Safe to use from several
// threads; copies share one count, which lives as long as its last holder.
class AsyncSemaphore {
    struct State;

public:
    // Holds some of the permits; gives them back when it goes away.
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& other) noexcept;
        Permit& operator=(Permit&& other) noexcept;
        ~Permit();

        std::size_t count() const { return count_; }

    private:
        friend class AsyncSemaphore;
        Permit(std::shared_ptr<State> state, std::size_t count) : state_(std::move(state)), count_(count) {}
        void release();

        std::shared_ptr<State> state_;
        std::size_t count_ = 0;
    };

    explicit AsyncSemaphore(std::size_t permits);

    // Waits until `count` permits are free (`count` must not exceed the total). Throws
    // boost::system::system_error when cancelled, having taken nothing.
    boost::asio::awaitable<Permit> acquire(std::size_t count);

    std::size_t available() const;

private:
    std::shared_ptr<State> state_;
};

// A lock for coroutines, held across waits; released when its guard goes away.
class AsyncMutex {
public:
    using Guard = AsyncSemaphore::Permit;

    AsyncMutex() : semaphore_(1) {}
    boost::asio::awaitable<Guard> lock() { return semaphore_.acquire(1); }

private:
    AsyncSemaphore semaphore_;
};

}  // namespace lumaris::service
