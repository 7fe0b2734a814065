#pragma once

#include <QFuture>
#include <QPromise>

namespace lumaris::webrtc {

// A future that already holds its value. Internal.
template <typename T>
QFuture<T> readyFuture(T value) {
    QPromise<T> promise;
    promise.start();
    promise.addResult(std::move(value));
    promise.finish();
    return promise.future();
}

}  // namespace lumaris::webrtc
