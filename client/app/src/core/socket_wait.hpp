#pragma once

#include <QAbstractSocket>
#include <QPointer>

#include <QCoroTask>

#include <chrono>
#include <memory>

#include "core/async_result.hpp"
#include "core/clock.hpp"

namespace lumaris::app {

enum class SocketActivity { Ready, Closed, TimedOut };

// Waits until `socket` has bytes to read or has written some (Ready), has ended or failed
// (Closed), or `limit` on `clock` passed (TimedOut). Both must outlive the wait, or the socket
// may go away, which counts as Closed.
inline QCoro::Task<SocketActivity> awaitSocketActivity(Clock& clock, QAbstractSocket& socket,
                                                       std::chrono::milliseconds limit) {
    if (socket.bytesAvailable() > 0) co_return SocketActivity::Ready;
    if (socket.state() != QAbstractSocket::ConnectedState) co_return SocketActivity::Closed;
    const auto outcome = std::make_shared<AsyncResult<SocketActivity>>();
    const auto ready = [outcome] { outcome->settle(SocketActivity::Ready); };
    const auto closed = [outcome] { outcome->settle(SocketActivity::Closed); };
    QObject guard;
    QObject::connect(&socket, &QAbstractSocket::readyRead, &guard, ready);
    QObject::connect(&socket, &QAbstractSocket::bytesWritten, &guard, ready);
    QObject::connect(&socket, &QAbstractSocket::disconnected, &guard, closed);
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, &guard, closed);
    QObject::connect(&socket, &QObject::destroyed, &guard, closed);
    const auto timer = clock.startTimer(limit, [outcome] { outcome->settle(SocketActivity::TimedOut); });
    // Named, never a temporary of the awaiting expression: g++ 12 destroys those twice.
    auto settled = AsyncResult<SocketActivity>::wait(outcome);
    co_return co_await std::move(settled);
}

}  // namespace lumaris::app
