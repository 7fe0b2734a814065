#include "core/remote_session_exit.hpp"

#include "core/task_start.hpp"

namespace lumaris::app {
namespace {

QCoro::Task<> runIgnoringFailure(std::function<QCoro::Task<>()> work) {
    try {
        co_await startTask(work);
    } catch (...) {
        // Leaving the session must not depend on how its clean-up went.
    }
}

}  // namespace

void beginRemoteSessionExit(const std::function<void()>& leave, std::function<QCoro::Task<>()> release,
                            std::function<QCoro::Task<>()> disconnect) {
    leave();
    runIgnoringFailure(std::move(release));
    runIgnoringFailure(std::move(disconnect));
}

}  // namespace lumaris::app
