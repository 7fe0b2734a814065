#pragma once

#include <QByteArray>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/async_result.hpp"
#include "core/clock.hpp"
#include "gamestream/gamestream_video_receive_worker.hpp"

namespace lumaris::app {

class GameStreamVideoReceiverThread;

// The UI loop's side of one receive worker: it starts the worker on a thread of its own, sends it
// commands, and takes its events. A frame is acknowledged as soon as it was handed on, or refused
// when it is older than 500 ms on arrival, so that the worker's gate holds at most one frame in
// the UI's hands. Nothing here waits for the worker: its thread ends on its own and then goes.
// UI loop.
class GameStreamVideoReceiver {
public:
    static constexpr std::chrono::seconds kStartLimit{5};
    static constexpr std::chrono::milliseconds kReflexiveLimit{900};
    static constexpr std::chrono::seconds kTerminateDelay{1};
    static constexpr quint16 kStunPort = 19302;

    // Nothing when the worker could not start or had not reported ready 5 s after it was asked
    // to; the caller's loop goes on meanwhile. `clock` times the receiver's own waits and must
    // outlive it.
    static QCoro::Task<std::shared_ptr<GameStreamVideoReceiver>> start(Clock& clock, GameStreamVideoReceiverInit init);
    // Stops the worker and returns at once: the worker ends its thread in turn.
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

private:
    GameStreamVideoReceiver(Clock& clock, GameStreamMicrosecondClock microseconds);

    void handleEvent(GameStreamVideoWorkerEvent event);
    // Hands on what the worker said before the caller of `start` could set the callbacks.
    void listen();

    void handleFrame(GameStreamVideoHandoffDispatch dispatch);
    void acknowledge(std::int64_t handoffId, bool accepted);
    void send(std::function<void(GameStreamVideoReceiveWorker&)> command);

    Clock& clock_;
    const GameStreamMicrosecondClock microseconds_;
    // The thread deletes itself once it has ended; until then it is the receiver's to command.
    QPointer<GameStreamVideoReceiverThread> thread_;
    bool stopped_ = false;
    bool listening_ = false;
    std::vector<GameStreamVideoWorkerEvent> early_;
    std::unique_ptr<ClockTimer> terminate_;
    const std::shared_ptr<AsyncResult<std::optional<QString>>> reflexive_ =
        std::make_shared<AsyncResult<std::optional<QString>>>();
};

}  // namespace lumaris::app
