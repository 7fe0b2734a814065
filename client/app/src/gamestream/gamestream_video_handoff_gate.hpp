#pragma once

#include <QByteArray>

#include <cstdint>
#include <deque>
#include <optional>

namespace lumaris::app {

// One assembled frame waiting to cross from the receive worker to the UI loop.
struct GameStreamVideoHandoffFrame {
    QByteArray bytes;
    std::uint32_t frameIndex = 0;
    std::uint32_t timestamp = 0;
    bool isKeyframe = false;
    std::uint32_t packetCount = 0;
    // Monotonic microseconds, read when the frame was offered to the gate.
    std::int64_t assembledAtUs = 0;
};

struct GameStreamVideoHandoffDispatch {
    std::int64_t handoffId = 0;
    GameStreamVideoHandoffFrame frame;
};

// What the worker must do after the gate moved: send a frame, ask for a key frame, count drops.
struct GameStreamVideoHandoffUpdate {
    std::optional<GameStreamVideoHandoffDispatch> dispatch;
    bool requestKeyframe = false;
    std::int64_t droppedFrames = 0;
};

// A hand-off older than 500 ms when the UI receives it is too late to show.
bool isGameStreamVideoHandoffStale(std::int64_t nowUs, std::int64_t sentUs);

// Keeps at most one frame in the UI's hands: the next goes out only once the previous one was
// acknowledged. A sequence gap, an overflow of the queue or a refused frame throws everything
// away until the next key frame and asks for one, once per episode. Lives in the worker.
class GameStreamVideoHandoffGate {
public:
    static constexpr std::size_t kQueueLimit = 72;

    GameStreamVideoHandoffUpdate offer(GameStreamVideoHandoffFrame frame);
    GameStreamVideoHandoffUpdate acknowledge(std::int64_t handoffId, bool accepted);

    std::size_t queuedFrames() const { return queue_.size(); }
    bool awaitingKeyframe() const { return awaitingKeyframe_; }

private:
    GameStreamVideoHandoffDispatch dispatch(GameStreamVideoHandoffFrame frame);
    GameStreamVideoHandoffUpdate recover(std::int64_t dropped);

    std::optional<std::int64_t> inFlight_;
    std::deque<GameStreamVideoHandoffFrame> queue_;
    std::optional<std::uint32_t> lastAccepted_;
    bool awaitingKeyframe_ = true;
    bool keyframeRequested_ = false;
    std::int64_t nextHandoffId_ = 1;
};

}  // namespace lumaris::app
