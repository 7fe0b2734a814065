/*
 * Receives a session's video on a socket of its own and reports everything to the UI loop through
 * the outbox. Datagrams go from drain into the reception, which returns assembled frames to offer;
 * the gate then decides whether a frame leaves now, waits or is dropped, and acknowledge moves it
 * on. The same socket carries punches and STUN queries. start must succeed before the rest has any
 * effect, and running_ turns late timers and calls into no-ops after stop.
 */
#include "gamestream/gamestream_video_receive_worker.hpp"

#include <QNetworkDatagram>
#include <QThread>

#include "gamestream/gamestream_log.hpp"
#include "gamestream/gamestream_media_punch.hpp"

namespace lumaris::app {
namespace {

constexpr int kPunchCount = 3;

}  // namespace

std::int64_t gameStreamTraceMicroseconds() {
    // steady_clock does not jump with changes to the system time, so differences between two
    // readings are true ages.
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

GameStreamVideoReceiveWorker::GameStreamVideoReceiveWorker(GameStreamVideoReceiverInit init,
                                                           GameStreamVideoWorkerOutbox outbox)
    : init_(std::move(init)), outbox_(std::move(outbox)) {}

GameStreamVideoReceiveWorker::~GameStreamVideoReceiveWorker() {
    running_ = false;
    reception_.reset();
    init_.videoKey = {};
    init_.iv = {};
}

bool GameStreamVideoReceiveWorker::start() {
    // Only a literal address parses; a host name gives a null address, as no lookup is made.
    host_ = QHostAddress(init_.host);
    if (host_.isNull()) return false;
    // Called here and not in the constructor because the bindings belong to the thread that asks
    // for them.
    const GameStreamWorkerCrypto crypto = init_.crypto ? init_.crypto() : GameStreamWorkerCrypto{};
    socket_ = std::make_unique<QUdpSocket>();
    // Port 0 lets the system choose a free port, which localPort() then reports.
    if (!socket_->bind(QHostAddress::AnyIPv4, 0)) return false;
    // A refusal keeps the system's buffer: the worker still receives, with less slack.
    socket_->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, init_.receiveBufferBytes);
    outbox_(GameStreamVideoWorkerLog{crypto.decrypt ? QStringLiteral("GameStream video crypto: native AES-GCM")
                                                    : QStringLiteral("GameStream video crypto: in-process AES-GCM")});

    // Frames come back through offer and so pass the gate. keyframeArrived stays empty because the
    // session reacts to key frames itself once they are handed over.
    reception_ = std::make_unique<GameStreamVideoReception>(GameStreamVideoReception::Services{
        .clock = clock_,
        .counters = counters_,
        .statistics = statistics_,
        .window = window_,
        .requestKeyframe = [this](const QString& reason) { outbox_(GameStreamVideoWorkerIdr{reason}); },
        .keyframeArrived = {},
        .assembled = [this](GameStreamVideoHandoffFrame frame) { offer(std::move(frame)); },
        .inWorker = true});
    reception_->setDecryptor(std::make_shared<GameStreamPacketDecryptor>(
        GameStreamSessionKeys{init_.videoKey, {}, init_.iv}, GameStreamCrypto(crypto.decrypt)));
    reception_->setReconstruct(crypto.reconstruct);
    reception_->setCommittedSource(GameStreamAudioReception::Source{host_, init_.videoPort});
    punch_ = gameStreamMediaPunch(init_.sessionId);

    running_ = true;
    QObject::connect(socket_.get(), &QUdpSocket::readyRead, this, [this] {
        // While a follow-up pass is queued, new arrivals wait for it instead of starting a second
        // one.
        if (running_ && !draining_) drain();
    });
    expiry_.setInterval(kExpiryInterval);
    QObject::connect(&expiry_, &QTimer::timeout, this, [this] { reception_->expireFrames(); });
    expiry_.start();
    stats_.setInterval(kStatsInterval);
    QObject::connect(&stats_, &QTimer::timeout, this, [this] { sendStats(); });
    stats_.start();
    return true;
}

void GameStreamVideoReceiveWorker::drain() {
    draining_ = false;
    int read = 0;
    while (running_ && read < kDrainBatch && socket_->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket_->receiveDatagram();
        ++read;
        // The STUN answer arrives on the video socket, so while a query is pending each datagram
        // is first tried as its response; whatever does not match goes on as video.
        if (pendingStun_) {
            if (const auto address = parseStunBindingResponse(datagram.data(), *pendingStun_)) {
                answerStun(address->wireFormat());
                continue;
            }
        }
        reception_->process({datagram.data(), datagram.senderAddress(), quint16(datagram.senderPort())});
    }
    // A bounded pass, so that timers and commands keep running under a flood.
    if (running_ && read == kDrainBatch) {
        draining_ = true;
        QTimer::singleShot(0, this, [this] {
            if (running_) drain();
        });
    }
}

void GameStreamVideoReceiveWorker::offer(GameStreamVideoHandoffFrame frame) {
    // Stamped before the gate, so time spent in its queue counts towards the frame's age.
    frame.assembledAtUs = init_.microseconds();
    apply(gate_.offer(std::move(frame)));
}

void GameStreamVideoReceiveWorker::acknowledge(std::int64_t handoffId, bool accepted) {
    if (running_) apply(gate_.acknowledge(handoffId, accepted));
}

// The gate never fills both: an update that asks for a key frame carries no frame to send.
void GameStreamVideoReceiveWorker::apply(GameStreamVideoHandoffUpdate update) {
    handoffDrops_ += update.droppedFrames;
    if (update.requestKeyframe)
        outbox_(GameStreamVideoWorkerIdr{QStringLiteral("video handoff fell behind the live edge")});
    if (update.dispatch) outbox_(std::move(*update.dispatch));
}

void GameStreamVideoReceiveWorker::punch() {
    sendPunch(kPunchCount);
}

// Each call sends one packet and schedules the rest, so three go out at about 0, 20 and 40 ms. The
// chain ends once running_ is false.
void GameStreamVideoReceiveWorker::sendPunch(int remaining) {
    if (!running_ || remaining <= 0) return;
    socket_->writeDatagram(punch_, host_, init_.videoPort);
    if (remaining > 1) QTimer::singleShot(kPunchInterval, this, [this, remaining] { sendPunch(remaining - 1); });
}

// An unusable host, port 0, a failed send and a timeout all answer with nothing, so the asker is
// not left waiting.
void GameStreamVideoReceiveWorker::stun(const QString& host, quint16 port) {
    const QHostAddress server(host);
    if (!running_ || server.isNull() || port == 0) return answerStun(std::nullopt);
    const StunTransactionId transaction = newStunTransactionId();
    // Set before sending, and cleared again by answerStun if the send fails.
    pendingStun_ = transaction;
    if (socket_->writeDatagram(buildStunBindingRequest(transaction), server, port) < 0) {
        return answerStun(std::nullopt);
    }
    QTimer::singleShot(kStunLimit, this, [this, transaction] {
        // The comparison makes the timer of an answered or replaced query do nothing.
        if (pendingStun_ == transaction) answerStun(std::nullopt);
    });
}

void GameStreamVideoReceiveWorker::answerStun(std::optional<QString> address) {
    // Cleared before the event goes out, so the timeout cannot answer the same query again.
    pendingStun_.reset();
    outbox_(GameStreamVideoWorkerStun{std::move(address)});
}

void GameStreamVideoReceiveWorker::sendStats() {
    // The reception counts for the worker's life; the UI takes the increase of each second.
    const GameStreamVideoWorkerStats totals{.packetsReceived = counters_.packetsReceived,
                                            .packetsLost = counters_.packetsLost,
                                            .framesDiscarded = statistics_.framesDiscarded,
                                            .parityRepairs = window_.parityRepairs,
                                            .videoDatagrams = statistics_.videoDatagrams,
                                            .decryptionFailures = statistics_.decryptionFailures,
                                            .handoffDrops = handoffDrops_};
    // With 1500 packets in total and 1200 already reported, 300 are sent. This relies on the
    // totals never being reset while the worker lives.
    outbox_(GameStreamVideoWorkerStats{.packetsReceived = totals.packetsReceived - reported_.packetsReceived,
                                       .packetsLost = totals.packetsLost - reported_.packetsLost,
                                       .framesDiscarded = totals.framesDiscarded - reported_.framesDiscarded,
                                       .parityRepairs = totals.parityRepairs - reported_.parityRepairs,
                                       .videoDatagrams = totals.videoDatagrams - reported_.videoDatagrams,
                                       .decryptionFailures = totals.decryptionFailures - reported_.decryptionFailures,
                                       .handoffDrops = totals.handoffDrops - reported_.handoffDrops});
    reported_ = totals;
}

// Must run on the worker's own thread, because it ends the event loop of whichever thread calls
// it. Counts since the last stats message are not sent.
void GameStreamVideoReceiveWorker::stop() {
    running_ = false;
    expiry_.stop();
    stats_.stop();
    // The socket is null if start failed before creating it.
    if (socket_) socket_->close();
    QThread::currentThread()->quit();
}

}  // namespace lumaris::app
