#pragma once

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/async_result.hpp"
#include "core/clock.hpp"
#include "gamestream/gamestream_video_receive_worker.hpp"

namespace lumaris::app {

class GameStreamVideoReceiverThread;

// The UI loop's side of one receive worker: it starts the worker on a thread of its own, sends it
// commands, and takes its events. A frame is acknowledged as soon as it was handed on, or refused
// when it is older than 500 ms on arrival, so that the worker's gate holds at most one frame in
// the UI's hands. UI loop.
class GameStreamVideoReceiver {
public:
    static constexpr std::chrono::seconds kStartLimit{5};
    static constexpr std::chrono::milliseconds kReflexiveLimit{900};
    static constexpr std::chrono::seconds kTerminateDelay{1};
    static constexpr quint16 kStunPort = 19302;
    static constexpr std::chrono::seconds kJoinLimit{2};

    // Nothing when the worker could not start or did not report ready within 5 s. `clock` times
    // the receiver's own waits and must outlive it.
    static std::shared_ptr<GameStreamVideoReceiver> start(Clock& clock, GameStreamVideoReceiverInit init);
    // Stops the worker and waits a bounded time for its thread.
    ~GameStreamVideoReceiver();
    GameStreamVideoReceiver(const GameStreamVideoReceiver&) = delete;
    GameStreamVideoReceiver& operator=(const GameStreamVideoReceiver&) = delete;

    void punch();
    // Asks the worker for its reflexive address at the STUN server `stunHost` (an address).
    void requestReflexive(const QString& stunHost);
    // The first STUN answer of the receiver's life, waiting at most 900 ms for it.
    QCoro::Task<std::optional<QString>> reflexiveAddress();
    // Once: the worker closes its socket; its thread is ended 1 s later at the latest.
    void stop();
    bool isStopped() const { return stopped_; }

    std::function<void(const QByteArray& bytes, std::uint32_t frameIndex, std::uint32_t timestamp, bool isKeyframe,
                       std::uint32_t packetCount)>
        onFrame;
    std::function<void(const QString& reason)> onIdr;
    std::function<void(const GameStreamVideoWorkerStats& stats)> onStats;
    std::function<void(std::chrono::microseconds age, bool stale)> onHandoffAge;
    std::function<void(const QString& text)> onLog;

    void handleEvent(GameStreamVideoWorkerEvent event);

private:
    GameStreamVideoReceiver(Clock& clock, GameStreamMicrosecondClock microseconds);

    void handleFrame(GameStreamVideoHandoffDispatch dispatch);
    void acknowledge(std::int64_t handoffId, bool accepted);
    void send(std::function<void(GameStreamVideoReceiveWorker&)> command);

    Clock& clock_;
    const GameStreamMicrosecondClock microseconds_;
    std::unique_ptr<GameStreamVideoReceiverThread> thread_;
    bool started_ = false;
    bool stopped_ = false;
    std::unique_ptr<ClockTimer> terminate_;
    const std::shared_ptr<AsyncResult<std::optional<QString>>> reflexive_ =
        std::make_shared<AsyncResult<std::optional<QString>>>();
};

}  // namespace lumaris::app
