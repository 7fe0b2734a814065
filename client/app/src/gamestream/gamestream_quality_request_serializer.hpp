#pragma once

#include <QObject>

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/async_result.hpp"
#include "gamestream/gamestream_quality_messages.hpp"

namespace lumaris::app {

// Keeps at most one quality request on the wire. A request queued while another is out is
// replaced by a newer one, and every caller whose request was replaced receives the result of
// the request that went out in its place. A dispatcher that fails ends its pass as not sent, so
// no caller waits for ever. Lives on the UI loop; the pass starts on the loop's next turn, so
// requests made in one turn go out as one.
class GameStreamQualityRequestSerializer {
public:
    using Waiter = std::shared_ptr<AsyncResult<GsQualityRequestResult>>;
    // Sends one request and answers its result; nothing when nothing could be sent.
    using Dispatcher = std::function<QCoro::Task<std::optional<GsQualityRequestResult>>(GsQualityRequestIntent)>;

    explicit GameStreamQualityRequestSerializer(Dispatcher dispatcher);
    // Cancels.
    ~GameStreamQualityRequestSerializer();

    GameStreamQualityRequestSerializer(const GameStreamQualityRequestSerializer&) = delete;
    GameStreamQualityRequestSerializer& operator=(const GameStreamQualityRequestSerializer&) = delete;

    Waiter enqueue(GsQualityRequestIntent intent);
    // Queued callers receive the not-sent result at once, and so do the callers of the request on
    // the wire when it ends.
    void cancel();

    bool isInFlight() const { return state_->inFlight; }

private:
    struct State {
        Dispatcher dispatcher;
        std::optional<GsQualityRequestIntent> latest;
        std::vector<Waiter> waiters;
        bool drainScheduled = false;
        bool inFlight = false;
        std::int64_t generation = 0;
        // The serializer is gone: a pass still on the wire schedules nothing more.
        bool closed = false;
    };

    void scheduleDrain();
    static QCoro::Task<> drain(std::shared_ptr<State> state, std::function<void()> reschedule);

    std::shared_ptr<State> state_;
    // Owns the queued start of the next pass; destroying it drops a pass not yet begun.
    QObject context_;
};

}  // namespace lumaris::app
