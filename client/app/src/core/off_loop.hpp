#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <QCoroTask>

#include <memory>
#include <utility>

#include "core/async_result.hpp"
#include "dispatch_threads.hpp"

namespace lumaris::app {

// Runs `work` on one of the process's dispatch threads and answers its result on the UI loop: for
// work on data large enough that touching it would hold the loop. `work` must own what it reads
// (implicitly shared Qt values copied into it are fine) and is destroyed on that thread, so what
// it frees is freed there too.
template <typename Work>
auto offLoop(Work work) -> QCoro::Task<decltype(work())> {
    using Result = decltype(work());
    auto answer = std::make_shared<AsyncResult<Result>>();
    platform::DispatchThreads::instance().submit([answer, work = std::move(work)]() mutable {
        Result result = work();
        // The application object outlives every waiter.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [answer, result = std::move(result)]() mutable { answer->settle(std::move(result)); },
            Qt::QueuedConnection);
    });
    // Named, never a temporary of the awaiting expression: g++ 12 destroys those twice.
    auto waiting = AsyncResult<Result>::wait(std::move(answer));
    co_return co_await std::move(waiting);
}

}  // namespace lumaris::app
