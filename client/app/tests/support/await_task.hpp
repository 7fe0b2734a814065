#pragma once

#include <QEventLoop>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

namespace lumaris::app::testing {

namespace detail {

template <typename T>
struct AwaitState {
    QEventLoop loop;
    std::optional<T> result;
};

template <typename T>
QCoro::Task<> finishInto(QCoro::Task<T> task, std::shared_ptr<AwaitState<T>> state) {
    state->result = co_await std::move(task);
    state->loop.quit();
}

struct Done {};

inline QCoro::Task<Done> markDone(QCoro::Task<> task) {
    co_await std::move(task);
    co_return Done{};
}

}  // namespace detail

// Runs the Qt event loop until `task` finishes or `limit` (real time) passes; nothing when it
// did not finish in time. The task keeps running after a timeout without touching this frame.
template <typename T>
std::optional<T> waitWithin(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto state = std::make_shared<detail::AwaitState<T>>();
    auto runner = detail::finishInto(std::move(task), state);
    if (!state->result) {
        QTimer::singleShot(limit, &state->loop, &QEventLoop::quit);
        state->loop.exec();
    }
    return std::move(state->result);
}

inline bool waitWithin(QCoro::Task<> task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return waitWithin(detail::markDone(std::move(task)), limit).has_value();
}

// Runs the event loop until `condition` holds or `limit` passes; returns whether it holds.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QEventLoop loop;
        QTimer::singleShot(std::chrono::milliseconds(5), &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

}  // namespace lumaris::app::testing
