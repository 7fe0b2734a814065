#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFuture>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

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

// Waits for the condition without turning the Qt loop, as if the loop were busy the while; answers
// whether it held within the limit.
inline bool holdsWithoutTheLoop(const std::function<bool()>& condition,
                                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
