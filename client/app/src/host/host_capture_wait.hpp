#pragma once

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/async_event.hpp"
#include "core/clock.hpp"

namespace lumaris::app {

// A permission prompt or a source picker can hang a capture request for good.
inline constexpr std::chrono::seconds kHostCaptureRequestLimit{45};

inline const QString kHostCaptureTimedOut = QStringLiteral("Screen capture permission/source selection timed out");
inline const QString kHostCaptureCancelled = QStringLiteral("Screen capture was cancelled because hosting stopped");
inline const QString kHostCaptureRetired = QStringLiteral("Screen capture returned for a retired session");

template <typename T>
using HostCaptureResult = std::expected<T, QString>;

namespace host_capture_wait_detail {

template <typename T>
struct WaitState {
    std::optional<HostCaptureResult<T>> result;
    AsyncEvent settled;
    std::unique_ptr<ClockTimer> timer;

    bool settle(HostCaptureResult<T> outcome, bool byTimer) {
        if (result) return false;
        result = std::move(outcome);
        // The timer's own callback must not destroy the timer that runs it.
        if (!byTimer) timer.reset();
        settled.set();
        return true;
    }
};

template <typename T>
QCoro::Task<> watchHostCaptureOperation(std::shared_ptr<WaitState<T>> state,
                                        QCoro::Task<HostCaptureResult<T>> operation, std::function<void(T)> disposeLate,
                                        std::function<bool()> isCurrent) {
    HostCaptureResult<T> outcome = co_await std::move(operation);
    if (!outcome) {
        state->settle(std::move(outcome), false);
        co_return;
    }
    if (state->result) {
        if (disposeLate) disposeLate(std::move(*outcome));
    } else if (!isCurrent || isCurrent()) {
        state->settle(std::move(outcome), false);
    } else {
        if (disposeLate) disposeLate(std::move(*outcome));
        state->settle(std::unexpected(kHostCaptureRetired), false);
    }
}

}  // namespace host_capture_wait_detail

// Waits for one capture request: its error, or its value while `isCurrent` still holds. It gives
// up after the request limit or once `stopped` is set; a value that comes after that, or for a
// session that is no longer current, goes to `disposeLate` (when there is one) instead of being
// dropped. `clock` and `stopped` must outlive the request. UI thread.
template <typename T>
QCoro::Task<HostCaptureResult<T>> awaitHostCaptureOperation(Clock& clock, std::shared_ptr<AsyncEvent> stopped,
                                                            std::function<void(T)> disposeLate,
                                                            std::function<bool()> isCurrent,
                                                            QCoro::Task<HostCaptureResult<T>> operation) {
    using State = host_capture_wait_detail::WaitState<T>;
    auto state = std::make_shared<State>();
    const std::weak_ptr<State> weak = state;
    state->timer = clock.startTimer(kHostCaptureRequestLimit, [weak] {
        if (const auto live = weak.lock()) live->settle(std::unexpected(kHostCaptureTimedOut), true);
    });
    if (stopped) {
        stopped->whenSet([weak] {
            if (const auto live = weak.lock()) live->settle(std::unexpected(kHostCaptureCancelled), false);
        });
    }
    // Watched even when the wait is over already, so that its value still reaches the disposer.
    host_capture_wait_detail::watchHostCaptureOperation<T>(state, std::move(operation), std::move(disposeLate),
                                                           std::move(isCurrent));
    if (!state->result) co_await state->settled.wait();
    co_return std::move(*state->result);
}

}  // namespace lumaris::app
