#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace lumaris::engine::testing {

// Runs the event loop until `condition` holds or `limit` passes; returns whether it holds.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QEventLoop loop;
        QTimer::singleShot(std::chrono::milliseconds(2), &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// Runs the event loop until every event queued so far, and those they queue, are handled.
inline void drainEvents() {
    for (int round = 0; round < 10; ++round) QCoreApplication::processEvents();
}

// The task's result once it finished within `limit`; it keeps running afterwards without
// touching this frame.
template <typename T>
std::optional<T> awaitWithin(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto result = std::make_shared<std::optional<T>>();
    auto runner = [](QCoro::Task<T> awaited, std::shared_ptr<std::optional<T>> out) -> QCoro::Task<> {
        *out = co_await std::move(awaited);
    }(std::move(task), result);
    waitUntil([&result] { return result->has_value(); }, limit);
    return std::move(*result);
}

// Collects the warnings logged while it exists, from any thread.
class LogCapture {
public:
    LogCapture() {
        active() = this;
        previous_ = qInstallMessageHandler(&LogCapture::record);
    }
    ~LogCapture() {
        qInstallMessageHandler(previous_);
        active() = nullptr;
    }

    QStringList lines() const {
        std::scoped_lock lock(mutex_);
        return lines_;
    }

private:
    static LogCapture*& active() {
        static LogCapture* capture = nullptr;
        return capture;
    }
    static void record(QtMsgType, const QMessageLogContext&, const QString& message) {
        if (auto* capture = active()) {
            std::scoped_lock lock(capture->mutex_);
            capture->lines_.append(message);
        }
    }

    mutable std::mutex mutex_;
    QStringList lines_;
    QtMessageHandler previous_ = nullptr;
};

}  // namespace lumaris::engine::testing
