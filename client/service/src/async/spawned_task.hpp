#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace lumaris::service {

// A coroutine running on a strand of its own, which its owner can ask to stop and wait for.
class SpawnedTask {
public:
    static SpawnedTask spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body);

    // Asks the task to stop at its next wait; it may already have ended.
    void cancel() const;

    // Waits for the task's end. Answers a description when it ended by an exception other
    // than its cancellation; nothing when it returned or was cancelled.
    boost::asio::awaitable<std::optional<std::string>> join() const;

private:
    struct State;
    explicit SpawnedTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

}  // namespace lumaris::service
