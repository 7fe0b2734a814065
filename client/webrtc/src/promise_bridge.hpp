#pragma once

// Turns a GstPromise into a QFuture. The reply is converted on the thread that answers
// the promise; a promise dropped without a reply (its element shut down) still completes
// the future, with the value of `onDropped`, so every caller's wait ends. Internal.

#include <gst/gst.h>

#include <QFuture>
#include <QPromise>

#include <atomic>
#include <functional>
#include <utility>

namespace lumaris::webrtc::gst {

template <typename T>
class PromiseBridge {
public:
    // Called with the promise's result and its reply (null when the reply carried none).
    using Convert = std::function<T(GstPromiseResult result, const GstStructure* reply)>;
    using Dropped = std::function<T()>;

    // The returned GstPromise carries one reference that the caller hands on or releases.
    static std::pair<GstPromise*, QFuture<T>> make(Convert convert, Dropped onDropped) {
        auto* state = new State{{}, std::move(convert), std::move(onDropped), false};
        state->promise.start();
        QFuture<T> future = state->promise.future();
        GstPromise* promise = gst_promise_new_with_change_func(&PromiseBridge::changed, state, &PromiseBridge::release);
        return {promise, future};
    }

private:
    struct State {
        QPromise<T> promise;
        Convert convert;
        Dropped onDropped;
        bool done;
    };

    static void complete(State& state, T value) {
        if (state.done) return;
        state.done = true;
        state.promise.addResult(std::move(value));
        state.promise.finish();
    }

    static void changed(GstPromise* promise, gpointer data) {
        auto& state = *static_cast<State*>(data);
        const GstPromiseResult result = gst_promise_wait(promise);
        complete(state, state.convert(result,
                                      result == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(promise) : nullptr));
    }

    static void release(gpointer data) {
        auto* state = static_cast<State*>(data);
        complete(*state, state->onDropped());
        delete state;
    }
};

}  // namespace lumaris::webrtc::gst
