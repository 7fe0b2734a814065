#include "gamestream/gamestream_video_receiver.hpp"

#include <QDeadlineTimer>
#include <QThread>

#include <exception>
#include <future>

#include "gamestream/gamestream_async_wait.hpp"

namespace lumaris::app {

// Runs one worker on its own event loop. The thread object itself stays on the UI loop: what the
// worker reports is posted to it, so it reaches the receiver only while the receiver listens.
class GameStreamVideoReceiverThread final : public QThread {
public:
    explicit GameStreamVideoReceiverThread(GameStreamVideoReceiverInit init) : init_(std::move(init)) {
        setObjectName(QStringLiteral("gs-video-receiver"));
    }

    // The worker once it runs, null when it could not start.
    std::future<GameStreamVideoReceiveWorker*> ready() { return ready_.get_future(); }

    // UI loop; cleared when the receiver goes.
    std::function<void(GameStreamVideoWorkerEvent event)> onEvent;

protected:
    void run() override {
        GameStreamVideoReceiveWorker worker(std::move(init_), [this](GameStreamVideoWorkerEvent event) {
            QMetaObject::invokeMethod(
                this,
                [this, event = std::move(event)]() mutable {
                    if (onEvent) onEvent(std::move(event));
                },
                Qt::QueuedConnection);
        });
        const bool started = worker.start();
        ready_.set_value(started ? &worker : nullptr);
        if (started && !isInterruptionRequested()) exec();
    }

private:
    GameStreamVideoReceiverInit init_;
    std::promise<GameStreamVideoReceiveWorker*> ready_;
};

namespace {

QString millisecondsText(std::chrono::microseconds age) {
    const QString text = QString::number(double(age.count()) / 1000.0, 'g', QLocale::FloatingPointShortest);
    return text.contains(u'.') || text.contains(u'e') ? text : text + QStringLiteral(".0");
}

}  // namespace

GameStreamVideoReceiver::GameStreamVideoReceiver(Clock& clock, GameStreamMicrosecondClock microseconds)
    : clock_(clock), microseconds_(std::move(microseconds)) {}

std::shared_ptr<GameStreamVideoReceiver> GameStreamVideoReceiver::start(Clock& clock,
                                                                        GameStreamVideoReceiverInit init) {
    std::shared_ptr<GameStreamVideoReceiver> receiver(new GameStreamVideoReceiver(clock, init.microseconds));
    receiver->thread_ = std::make_unique<GameStreamVideoReceiverThread>(std::move(init));
    GameStreamVideoReceiver* self = receiver.get();
    receiver->thread_->onEvent = [self](GameStreamVideoWorkerEvent event) { self->handleEvent(std::move(event)); };
    auto ready = receiver->thread_->ready();
    receiver->thread_->start();
    // The worker only binds a socket and starts its timers: its answer comes at once.
    if (ready.wait_for(kStartLimit) != std::future_status::ready) return nullptr;
    receiver->worker_ = ready.get();
    if (receiver->worker_ == nullptr) return nullptr;
    return receiver;
}

GameStreamVideoReceiver::~GameStreamVideoReceiver() {
    stop();
    thread_->onEvent = nullptr;
    if (worker_ == nullptr) {
        thread_->requestInterruption();
        thread_->quit();
    }
    if (thread_->wait(QDeadlineTimer(std::chrono::milliseconds(kJoinLimit)))) return;
    // A worker stuck past the bound is left to end on its own; its thread object goes with it.
    GameStreamVideoReceiverThread* thread = thread_.release();
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->quit();
}

void GameStreamVideoReceiver::send(std::function<void(GameStreamVideoReceiveWorker&)> command) {
    if (stopped_ || worker_ == nullptr) return;
    GameStreamVideoReceiveWorker* worker = worker_;
    QMetaObject::invokeMethod(
        worker, [worker, command = std::move(command)] { command(*worker); }, Qt::QueuedConnection);
}

void GameStreamVideoReceiver::punch() {
    send([](GameStreamVideoReceiveWorker& worker) { worker.punch(); });
}

void GameStreamVideoReceiver::requestReflexive(const QString& stunHost) {
    send([stunHost](GameStreamVideoReceiveWorker& worker) { worker.stun(stunHost, kStunPort); });
}

QCoro::Task<std::optional<QString>> GameStreamVideoReceiver::reflexiveAddress() {
    co_return co_await awaitResultWithin(clock_, reflexive_, kReflexiveLimit, std::optional<QString>());
}

void GameStreamVideoReceiver::stop() {
    if (stopped_) return;
    send([](GameStreamVideoReceiveWorker& worker) { worker.stop(); });
    stopped_ = true;
    thread_->onEvent = nullptr;
    terminate_ = clock_.startTimer(kTerminateDelay, [thread = thread_.get()] { thread->quit(); });
}

void GameStreamVideoReceiver::acknowledge(std::int64_t handoffId, bool accepted) {
    send([handoffId, accepted](GameStreamVideoReceiveWorker& worker) { worker.acknowledge(handoffId, accepted); });
}

void GameStreamVideoReceiver::handleEvent(GameStreamVideoWorkerEvent event) {
    if (stopped_) return;
    if (auto* dispatch = std::get_if<GameStreamVideoHandoffDispatch>(&event)) return handleFrame(std::move(*dispatch));
    if (const auto* idr = std::get_if<GameStreamVideoWorkerIdr>(&event)) {
        if (onIdr) onIdr(idr->reason);
    } else if (const auto* stats = std::get_if<GameStreamVideoWorkerStats>(&event)) {
        if (onStats) onStats(*stats);
    } else if (const auto* log = std::get_if<GameStreamVideoWorkerLog>(&event)) {
        if (onLog) onLog(log->text);
    } else if (const auto* stun = std::get_if<GameStreamVideoWorkerStun>(&event)) {
        reflexive_->settle(stun->address);
    }
}

void GameStreamVideoReceiver::handleFrame(GameStreamVideoHandoffDispatch dispatch) {
    const GameStreamVideoHandoffFrame& frame = dispatch.frame;
    const std::int64_t now = microseconds_();
    const std::chrono::microseconds age(std::max<std::int64_t>(0, now - frame.assembledAtUs));
    const bool stale = isGameStreamVideoHandoffStale(now, frame.assembledAtUs);
    if (onHandoffAge) onHandoffAge(age, stale);
    if (stale) {
        if (onLog) {
            onLog(QStringLiteral("Dropping stale GameStream handoff (frame=%1, age=%2ms)")
                      .arg(frame.frameIndex)
                      .arg(millisecondsText(age)));
        }
        return acknowledge(dispatch.handoffId, false);
    }
    if (!onFrame) return acknowledge(dispatch.handoffId, false);
    try {
        onFrame(frame.bytes, frame.frameIndex, frame.timestamp, frame.isKeyframe, frame.packetCount);
    } catch (...) {
        acknowledge(dispatch.handoffId, false);
        throw;
    }
    acknowledge(dispatch.handoffId, true);
}

}  // namespace lumaris::app
