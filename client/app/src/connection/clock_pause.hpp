#pragma once

#include <QCoroTask>

#include <chrono>

#include "core/clock.hpp"

namespace lumaris::app {

// Completes `delay` from now on `clock`, which must outlive the wait.
QCoro::Task<> pauseOn(Clock& clock, std::chrono::milliseconds delay);

}  // namespace lumaris::app
