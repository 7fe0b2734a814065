#pragma once

#include <QCoroTask>

#include <functional>

namespace lumaris::app {

// Leaves the remote screen at once and lets the session's release and disconnect work run
// without anyone waiting: `leave` runs first (its exception reaches the caller and nothing else
// starts), then `release` and `disconnect` start in this order, each up to its first suspension.
// Their failures are dropped.
void beginRemoteSessionExit(const std::function<void()>& leave, std::function<QCoro::Task<>()> release,
                            std::function<QCoro::Task<>()> disconnect);

}  // namespace lumaris::app
