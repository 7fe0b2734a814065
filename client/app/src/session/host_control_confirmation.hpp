#pragma once

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

#include "core/clock.hpp"

namespace lumaris::app {

// Sends a host-control command and waits for the host's confirmation (true: done, false:
// refused, none: unknown).
using HostControlSendStep = std::function<QCoro::Task<std::optional<bool>>()>;

// The send step's answer, or none when `limit` of `clock` passes first; the step's error is
// passed on. A step still running at the limit goes on; its answer is dropped.
QCoro::Task<std::optional<bool>> awaitHostControlConfirmation(Clock& clock, HostControlSendStep sendStep,
                                                              std::chrono::milliseconds limit);

}  // namespace lumaris::app
