#include "gamestream/gamestream_video_receiver.hpp"

#include <QDeadlineTimer>
#include <QThread>

#include <exception>
#include <future>
#include <mutex>

#include "gamestream/gamestream_async_wait.hpp"

namespace lumaris::app {

// Runs one worker on its own event loop. The thread object itself stays on the UI loop: what the
// worker reports is posted to it, so it reaches the receiver only while the receiver listens.
class GameStreamVideoReceiverThread final : public QThread {
public:
    explicit GameStreamVideoReceiverThread(GameStreamVideoReceiverInit init) : init_(std::move(init)) {
        setObjectName(QStringLiteral("gs-video-receiver"));
    }

    // Whether the worker runs, once it has started or failed to.
    std::future<bool> ready() { return ready_.get_future(); }

    // UI loop: queues `command` on the worker's loop, or drops it once that loop has ended. Posting
    // to a thread that is tearing its event loop down is not safe, so the thread cannot get past
    // the end of its loop while a command is being posted.
    void post(std::function<void(GameStreamVideoReceiveWorker&)> command) {
        const std::lock_guard lock(workerMutex_);
        if (worker_ == nullptr) return;
        GameStreamVideoReceiveWorker* worker = worker_;
        QMetaObject::invokeMethod(
            worker, [worker, command = std::move(command)] { command(*worker); }, Qt::QueuedConnection);
    }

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
        if (started) setWorker(&worker);
        ready_.set_value(started);
        if (started && !isInterruptionRequested()) exec();
        setWorker(nullptr);
    }

private:
    void setWorker(GameStreamVideoReceiveWorker* worker) {
        const std::lock_guard lock(workerMutex_);
        worker_ = worker;
    }

    GameStreamVideoReceiverInit init_;
    std::promise<bool> ready_;
    std::mutex workerMutex_;
    GameStreamVideoReceiveWorker* worker_ = nullptr;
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
    receiver->started_ = ready.get();
    if (!receiver->started_) return nullptr;
    return receiver;
}

GameStreamVideoReceiver::~GameStreamVideoReceiver() {
    stop();
    thread_->onEvent = nullptr;
    if (!started_) {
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
    if (!stopped_) thread_->post(std::move(command));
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
