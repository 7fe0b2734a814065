#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gamestream_capture_publisher.hpp"
#include "test_gate.hpp"

namespace lumaris::service::testing_support {

// An execution context on two threads, as the host runtime has, for the life of a test.
class ThreadedIo {
public:
    ThreadedIo();
    ~ThreadedIo();

    boost::asio::io_context& context() { return io_; }

    // Runs a coroutine on the context and waits for it, at most `limit`.
    template <typename T>
    T await(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
        auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
        if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task hung");
        return future.get();
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// Polls `condition` until it holds or `limit` passes; answers whether it held.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10'000));

// Keeps what it is given. Video publications can be held until released, and publication
// can be made to throw.
class RecordingPublisher final : public GameStreamCapturePublisher {
public:
    boost::asio::awaitable<void> publish(GameStreamCaptureEvent event) override;

    void hold_video() { video_gate_.close(); }
    void release_video() { video_gate_.open(); }
    void throw_on_publish(std::string what);

    std::vector<GameStreamCaptureEvent> events() const;
    std::size_t video_started() const;
    std::size_t count_video() const { return count(true); }
    std::size_t count_audio() const { return count(false); }

private:
    std::size_t count(bool video) const;

    mutable std::mutex mutex_;
    std::vector<GameStreamCaptureEvent> events_;
    std::size_t video_started_ = 0;
    TestGate video_gate_;
    std::optional<std::string> failure_;
};

}  // namespace lumaris::service::testing_support
