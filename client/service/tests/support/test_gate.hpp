#pragma once

#include <boost/asio/awaitable.hpp>

#include <mutex>
#include <optional>

#include "async/watch_channel.hpp"

namespace lumaris::service::testing_support {

// Coroutines pass it at once until a test closes it; then they wait until it opens again.
class TestGate {
public:
    void close() {
        std::lock_guard lock(mutex_);
        open_.emplace(false);
    }
    void open() {
        std::lock_guard lock(mutex_);
        if (open_) open_->send(true);
    }

    boost::asio::awaitable<void> pass() {
        std::optional<WatchReceiver<bool>> open;
        {
            std::lock_guard lock(mutex_);
            if (open_) open.emplace(open_->subscribe());
        }
        while (open && !open->borrow()) {
            if (!co_await open->changed()) break;
        }
    }

private:
    std::mutex mutex_;
    std::optional<WatchSender<bool>> open_;
};

}  // namespace lumaris::service::testing_support
