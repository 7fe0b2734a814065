#pragma once

#include <QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <stdexcept>

#include "core/clock.hpp"

namespace lumaris::app {

enum class BoundedTaskOutcome { Completed, TimedOut, Failed };

// Thrown by a task whose own time limit ran out; a bounded run counts it as its own time-out.
class TimeLimitExceeded : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using BoundedTask = std::function<QCoro::Task<>()>;

struct BoundedTaskHandlers {
    std::function<void(std::exception_ptr error)> onError;
    std::function<void()> onTimeout;
};

inline constexpr std::chrono::milliseconds kDetachedTaskLimit = std::chrono::seconds(3);

// Awaits `task` for at most `timeout` of `clock`. A task still running at the limit is not
// cancelled; what it does later is ignored. Every error of the task becomes `Failed` after
// `onError`; only the handlers' own exceptions fail the returned task. `clock` must outlive it.
QCoro::Task<BoundedTaskOutcome> runBoundedTask(Clock& clock, BoundedTask task, std::chrono::milliseconds timeout,
                                               BoundedTaskHandlers handlers = {});

// Returns at once; on the next turn of the loop runs `task` bounded by kDetachedTaskLimit and
// drops the outcome (for close handlers that must not wait).
void runDetachedBoundedTask(Clock& clock, BoundedTask task, BoundedTaskHandlers handlers = {});

}  // namespace lumaris::app
