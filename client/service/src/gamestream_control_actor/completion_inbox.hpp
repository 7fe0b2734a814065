#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "async/async_wakeup.hpp"
#include "async/oneshot.hpp"
#include "gamestream_control_actor/control_actor_error.hpp"
#include "gamestream_control_actor/control_response.hpp"
#include "gamestream_control_actor/queued_operations.hpp"

namespace lumaris::service {

using RegisterSessionReply = OneshotSender<std::expected<GameStreamSessionId, PortableGameStreamControlActorError>>;
using RemoveSessionReply = OneshotSender<std::expected<bool, PortableGameStreamControlActorError>>;

struct ActorOperationCompletion {
    QueuedActorOperation operation;
    std::expected<PortableGameStreamControlResponse, PortableGameStreamControlActorError> result;
    std::uint64_t generation = 0;
    GameStreamSessionId session_id = 0;
    std::uint32_t sequence = 0;
};

struct InputOperationCompletion {
    QueuedInputOperation operation;
    std::expected<void, PortableGameStreamControlActorError> result;
    std::uint64_t generation = 0;
    GameStreamSessionId session_id = 0;
    std::uint32_t sequence = 0;
};

// A removal's clean-up; the clean-ups of an ending actor have nobody to answer.
struct CleanupOperationCompletion {
    std::expected<bool, PortableGameStreamControlActorError> result;
    std::optional<RemoveSessionReply> reply;
    GameStreamSessionId session_id = 0;
};

struct ExpiredSessionCleanupCompletion {
    std::expected<void, PortableGameStreamControlActorError> result;
    GameStreamSessionId session_id = 0;
};

// Where the work that the control actor started away from its task hands its completions
// back. Any thread delivers; the actor takes them, one kind at a time, in the order it serves
// its sources. Each delivery wakes the actor. Once closed (the actor is gone), deliveries are
// dropped at once, so a remover waiting for a dropped reply learns that nothing will come.
class ControlActorInbox {
public:
    explicit ControlActorInbox(std::shared_ptr<AsyncWakeup> wakeup) : wakeup_(std::move(wakeup)) {}

    template <typename Completion>
    void deliver(Completion completion) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            std::get<std::deque<Completion>>(lanes_).push_back(std::move(completion));
        }
        wakeup_->notify();
    }

    template <typename Completion>
    std::optional<Completion> take() {
        std::lock_guard lock(mutex_);
        auto& lane = std::get<std::deque<Completion>>(lanes_);
        if (lane.empty()) return std::nullopt;
        std::optional<Completion> completion(std::move(lane.front()));
        lane.pop_front();
        return completion;
    }

    void close() {
        Lanes dropped;
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(lanes_);
    }

    AsyncWakeup& wakeup() const { return *wakeup_; }

private:
    using Lanes = std::tuple<std::deque<ActorOperationCompletion>, std::deque<InputOperationCompletion>,
                             std::deque<CleanupOperationCompletion>, std::deque<ExpiredSessionCleanupCompletion>>;

    std::shared_ptr<AsyncWakeup> wakeup_;
    std::mutex mutex_;
    bool closed_ = false;
    Lanes lanes_;
};

template <typename Completion>
boost::asio::awaitable<void> deliver_completion(std::shared_ptr<ControlActorInbox> inbox,
                                                boost::asio::awaitable<Completion> work) {
    auto completion = co_await std::move(work);
    inbox->deliver(std::move(completion));
}

// Runs `work` as a task on a strand of its own and hands what it yields to the inbox. The work
// reports its failures in its completion and never throws.
template <typename Completion>
void spawn_completion(const std::shared_ptr<ControlActorInbox>& inbox, const boost::asio::any_io_executor& runtime,
                      boost::asio::awaitable<Completion> work) {
    boost::asio::co_spawn(boost::asio::make_strand(runtime), deliver_completion(inbox, std::move(work)),
                          boost::asio::detached);
}

}  // namespace lumaris::service
