#pragma once

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

#include "core/async_result.hpp"

namespace lumaris::app {

// Blocking work (file I/O) away from the UI loop: jobs run on a thread of Qt's global pool, one
// after another in the order they were given, and what follows a job runs on the thread that made
// the worker, through its event loop. Dropping the worker neither waits for nor cancels what it
// was given: those jobs still run and their follow-ups still come, so a follow-up checks for
// itself whether what it serves is still there. Made and used on one thread.
class SerialWorker {
public:
    SerialWorker();
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    // Runs `job` on the worker once the jobs given before it have run, then `then` (when given)
    // on this thread.
    void run(std::function<void()> job, std::function<void()> then = {});

    // `job`'s value, back on this thread.
    template <typename T>
    QCoro::Task<T> result(std::function<T()> job) {
        const auto value = std::make_shared<std::optional<T>>();
        const auto settled = std::make_shared<AsyncResult<T>>();
        run([job = std::move(job), value] { *value = job(); },
            [value, settled] { settled->settle(std::move(**value)); });
        // Named, never a temporary of the awaiting expression: g++ 12 destroys those twice.
        auto waiting = AsyncResult<T>::wait(settled);
        co_return co_await std::move(waiting);
    }

private:
    struct Queue;
    std::shared_ptr<Queue> queue_;
};

}  // namespace lumaris::app
