/*
 * Runs one task per latch that passes keyframe requests on to the capture. request() sets the
 * pending flag and wakes the task, which clears the flag and awaits the capture before it looks
 * again. The flag and the wake-up are shared between latch and task, while stop() sends shutdown
 * and then joins the task.
 */
#include "gamestream_host_runtime/recovery_latch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "native_log.hpp"

namespace lumaris::service {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr char kRecoveryLatchLogTarget[] = "lumaris_service::gamestream_host_runtime";

asio::awaitable<void> run_latch(ShutdownReceiver shutdown, std::shared_ptr<AsyncWakeup> wakeup,
                                std::shared_ptr<std::atomic<bool>> pending,
                                std::shared_ptr<PortableGameStreamRecoveryRequester> capture) {
    while (true) {
        // Shutdown is looked at before a wake-up, and only between requests.
        if (shutdown.shutdown_requested()) co_return;
        const auto woken = co_await (shutdown.changed() || wakeup->wait());
        // Index 0 is the shutdown branch; the loop head then decides whether to end.
        if (woken.index() == 0) continue;
        // The flag is cleared before the capture is asked, so a request that comes during the
        // await sets it again and leads to another round. A wake-up that finds it clear asks for
        // nothing.
        if (!pending->exchange(false)) continue;
        const auto requested = co_await capture->request_recovery();
        // A failed request is only logged, and the task goes on to serve later ones.
        if (!requested) {
            log::debug(kRecoveryLatchLogTarget, "Portable GameStream recovery request was not applied: {}",
                       requested.error().message());
        }
    }
}

}  // namespace

std::shared_ptr<RecoveryLatch> RecoveryLatch::start(std::shared_ptr<PortableGameStreamRecoveryRequester> capture,
                                                    const asio::any_io_executor& executor) {
    auto wakeup = std::make_shared<AsyncWakeup>(executor);
    auto pending = std::make_shared<std::atomic<bool>>(false);
    // The latch takes its copies before the pointers are moved into the task below.
    auto latch = std::shared_ptr<RecoveryLatch>(new RecoveryLatch(pending, wakeup));
    auto shutdown = latch->shutdown_.subscribe(executor);
    auto task = SpawnedTask::spawn(
        executor, run_latch(std::move(shutdown), std::move(wakeup), std::move(pending), std::move(capture)));
    std::lock_guard lock(latch->task_mutex_);
    latch->task_.emplace(std::move(task));
    return latch;
}

void RecoveryLatch::request() {
    // Three calls before the task clears the flag give one notify, since the second and third find
    // it already set.
    if (!pending_->exchange(true)) wakeup_->notify();
}

asio::awaitable<std::expected<void, PortableGameStreamRuntimeError>> RecoveryLatch::stop() {
    shutdown_.send(true);
    std::optional<SpawnedTask> task;
    {
        std::lock_guard lock(task_mutex_);
        // Taken out under the lock so that the mutex is not held across the join.
        task.swap(task_);
    }
    if (!task) co_return std::expected<void, PortableGameStreamRuntimeError>{};
    const auto failure = co_await task->join();
    if (failure) co_return std::unexpected(PortableGameStreamRuntimeError::task_failed(*failure));
    co_return std::expected<void, PortableGameStreamRuntimeError>{};
}

}  // namespace lumaris::service
