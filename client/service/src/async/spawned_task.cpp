/*
 * Runs a coroutine on its own strand and records how it ended. The State is shared by the handle,
 * the completion handler and a pending join, so the task keeps running when its handle is dropped.
 * At the end the handler stores the failure text, then sets `finished`, which join waits on.
 * cancel only asks for a stop and returns without waiting.
 */
#include "async/spawned_task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <mutex>

#include "async/watch_channel.hpp"

namespace lumaris::service {

namespace asio = boost::asio;

struct SpawnedTask::State {
    explicit State(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}

    // A task that was asked to stop and then failed on an aborted wait was cancelled.
    std::optional<std::string> describe(std::exception_ptr error) const {
        if (!error) return std::nullopt;
        try {
            std::rethrow_exception(error);
        } catch (const boost::system::system_error& failure) {
            const auto code = failure.code();
            const bool aborted =
                code == asio::error::operation_aborted || code == asio::experimental::error::channel_cancelled;
            // An abort counts as a cancellation only once cancel was called; an operation_aborted
            // without that request is reported as a failure.
            if (aborted && cancel_requested.load()) return std::nullopt;
            return std::string("task failed: ") + failure.what();
        } catch (const std::exception& failure) {
            return std::string("task failed: ") + failure.what();
        } catch (...) {
            return std::string("task failed with an unknown exception");
        }
    }

    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal cancellation;  // used only on the strand
    std::atomic<bool> cancel_requested = false;
    std::mutex mutex;
    std::optional<std::string> failure;
    WatchSender<bool> finished{false};
};

SpawnedTask SpawnedTask::spawn(const asio::any_io_executor& executor, asio::awaitable<void> body) {
    auto state = std::make_shared<State>(executor);
    asio::co_spawn(state->strand, std::move(body),
                   asio::bind_cancellation_slot(state->cancellation.slot(), [state](std::exception_ptr error) {
                       {
                           std::lock_guard lock(state->mutex);
                           state->failure = state->describe(error);
                       }
                       // Sent after the failure is stored, so a join woken by it reads the final
                       // text.
                       state->finished.send(true);
                   }));
    return SpawnedTask(std::move(state));
}

void SpawnedTask::cancel() const {
    // Set before the signal goes out, so the abort it causes is already recognised as a
    // cancellation.
    state_->cancel_requested = true;
    asio::dispatch(state_->strand, [state = state_] { state->cancellation.emit(asio::cancellation_type::terminal); });
}

asio::awaitable<std::optional<std::string>> SpawnedTask::join() const {
    const auto state = state_;
    // Subscribing before the first borrow leaves no gap: an earlier end shows in borrow, a later
    // one makes changed return at once.
    auto finished = state->finished.subscribe();
    while (!finished.borrow()) {
        if (!co_await finished.changed()) break;
    }
    std::lock_guard lock(state->mutex);
    co_return state->failure;
}

}  // namespace lumaris::service
