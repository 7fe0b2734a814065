#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFuture>

#include <chrono>
#include <functional>
#include <optional>

namespace lumaris::webrtc::testing {

// Runs the Qt event loop until the condition holds or the limit passes; answers whether it held.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > limit.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// The future's value, once it has one within the limit.
template <typename T>
std::optional<T> await(QFuture<T> future, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    if (!waitUntil([&] { return future.isFinished(); }, limit)) return std::nullopt;
    return future.result();
}

inline bool await(QFuture<void> future, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    return waitUntil([&] { return future.isFinished(); }, limit);
}

}  // namespace lumaris::webrtc::testing
