#pragma once

#include <QObject>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <memory>

#include "core/async_event.hpp"
#include "core/async_result.hpp"
#include "core/clock.hpp"

namespace lumaris::app {

// True once `event` is set, false when `limit` on `clock` passes first. `clock` must outlive the
// wait.
inline QCoro::Task<bool> awaitEventWithin(Clock& clock, std::shared_ptr<AsyncEvent> event,
                                          std::chrono::milliseconds limit) {
    if (event->isSet() || limit <= std::chrono::milliseconds::zero()) co_return event->isSet();
    const auto outcome = std::make_shared<AsyncResult<bool>>();
    const auto timer = clock.startTimer(limit, [outcome] { outcome->settle(false); });
    event->whenSet([outcome] { outcome->settle(true); });
    co_return co_await AsyncResult<bool>::wait(outcome);
}

// Resumes the caller on a later turn of the event loop; never, once `context` is gone.
inline QCoro::Task<> nextEventLoopTurn(QObject* context) {
    auto turn = std::make_shared<AsyncEvent>();
    QTimer::singleShot(0, context, [turn] { turn->set(); });
    co_await turn->wait();
}

}  // namespace lumaris::app
