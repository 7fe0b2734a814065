#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "gamestream_video_receiver/receiver_documents.hpp"

namespace lumaris::native {

// The bounded queue from a receiver's callers to its receive thread. Neither end ever waits:
// a full queue refuses at once, and a queue whose receiving end has gone refuses everything.
class CommandQueue {
public:
    static constexpr std::size_t kCapacity = 16;

    enum class PushResult { Queued, Full, Closed };

    PushResult try_push(const ReceiverCommand& command);
    std::optional<ReceiverCommand> try_pop();
    // Called by the receiving end when it goes away.
    void close();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::deque<ReceiverCommand> commands_;
    bool closed_ = false;
};

}  // namespace lumaris::native
