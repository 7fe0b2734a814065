/*
 * Races a void future against a timer: whichever fills the shared result first sets the event, and
 * the other finds it filled and does nothing.
 */
#include "session/deadline.hpp"

namespace lumaris::app {

QCoro::Task<bool> awaitWithin(Clock& clock, QFuture<void> future, std::chrono::milliseconds limit) {
    const auto done = std::make_shared<std::optional<bool>>();
    const auto event = std::make_shared<AsyncEvent>();
    // Passed as parameters, which the coroutine frame keeps; captures would die with the temporary
    // lambda.
    [](QFuture<void> future, std::shared_ptr<std::optional<bool>> done,
       std::shared_ptr<AsyncEvent> event) -> QCoro::Task<> {
        co_await future;
        if (!*done) {
            *done = true;
            event->set();
        }
    }(std::move(future), done, event);
    if (!*done) {
        const auto timer = clock.startTimer(limit, [done, event] {
            if (*done) return;
            *done = false;
            event->set();
        });
        co_await event->wait();
    }
    co_return **done;
}

}  // namespace lumaris::app
