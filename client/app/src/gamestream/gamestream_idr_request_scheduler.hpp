#pragma once

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/async_result.hpp"
#include "core/clock.hpp"

namespace lumaris::app {

// Limits key-frame requests to one dispatch per two seconds. A request inside the window waits
// for one deferred dispatch at the window's end, which carries the latest reason and whose result
// every waiting request receives. Lives on the UI loop.
template <typename Result>
class GameStreamIdrRequestScheduler {
public:
    static constexpr std::chrono::seconds kMinimumInterval{2};

    // Sends one request for `reason`; nothing when it could not be sent.
    using Dispatch = std::function<std::optional<Result>(const QString& reason)>;

    // `clock` must outlive the scheduler; the window is measured on its monotonic time.
    explicit GameStreamIdrRequestScheduler(Clock& clock) : clock_(clock) {}
    ~GameStreamIdrRequestScheduler() { cancelDeferred(); }

    GameStreamIdrRequestScheduler(const GameStreamIdrRequestScheduler&) = delete;
    GameStreamIdrRequestScheduler& operator=(const GameStreamIdrRequestScheduler&) = delete;

    // Dispatches at once outside the window (ending a deferred dispatch, whose waiters get
    // nothing); inside it, waits for the deferred dispatch.
    QCoro::Task<std::optional<Result>> requestWithResult(QString reason, Dispatch dispatch) {
        const auto now = clock_.steadyNow();
        if (!lastDispatch_ || now - *lastDispatch_ >= kMinimumInterval) {
            cancelDeferred();
            lastDispatch_ = now;
            co_return dispatch(reason);
        }
        deferredReason_ = std::move(reason);
        deferredDispatch_ = std::move(dispatch);
        const auto waiter = std::make_shared<Waiter>();
        waiters_.push_back(waiter);
        if (!timer_) {
            const auto delay = std::chrono::ceil<std::chrono::milliseconds>(*lastDispatch_ + kMinimumInterval - now);
            timer_ = clock_.startTimer(delay, [this] { fireDeferred(); });
        }
        co_return co_await Waiter::wait(waiter);
    }

    // The deferred dispatch does not happen; its waiters get nothing. The window stays.
    void cancelDeferred() {
        timer_.reset();
        deferredReason_.reset();
        deferredDispatch_ = nullptr;
        settleAll(std::exchange(waiters_, {}), std::nullopt);
    }

    // Also forgets the last dispatch, so that the next request is dispatched at once.
    void reset() {
        cancelDeferred();
        lastDispatch_.reset();
    }

private:
    using Waiter = AsyncResult<std::optional<Result>>;

    void fireDeferred() {
        timer_.reset();
        auto reason = std::exchange(deferredReason_, std::nullopt);
        auto dispatch = std::exchange(deferredDispatch_, nullptr);
        auto waiters = std::exchange(waiters_, {});
        if (!reason || !dispatch) return settleAll(std::move(waiters), std::nullopt);
        lastDispatch_ = clock_.steadyNow();
        settleAll(std::move(waiters), dispatch(*reason));
    }

    // The waiters resume one by one and may use the scheduler (or end it) meanwhile.
    static void settleAll(std::vector<std::shared_ptr<Waiter>> waiters, const std::optional<Result>& result) {
        for (const auto& waiter : waiters) waiter->settle(result);
    }

    Clock& clock_;
    std::optional<std::chrono::steady_clock::time_point> lastDispatch_;
    std::unique_ptr<ClockTimer> timer_;
    std::optional<QString> deferredReason_;
    Dispatch deferredDispatch_;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace lumaris::app
