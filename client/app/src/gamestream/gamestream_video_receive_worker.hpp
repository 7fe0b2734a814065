#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUdpSocket>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "core/clock.hpp"
#include "gamestream/gamestream_crypto.hpp"
#include "gamestream/gamestream_fec_assembly.hpp"
#include "gamestream/gamestream_session_keys.hpp"
#include "gamestream/gamestream_stun.hpp"
#include "gamestream/gamestream_video_handoff_gate.hpp"
#include "gamestream/gamestream_video_reception.hpp"

namespace lumaris::app {

// The process-wide monotonic clock in microseconds that the worker and the UI loop both read, so
// that a hand-off's age is measured across the worker boundary. Any thread may call it.
using GameStreamMicrosecondClock = std::function<std::int64_t()>;
std::int64_t gameStreamTraceMicroseconds();

// liblumaris_native's decryption and parity repair, bound for the thread that asked for them;
// either may be empty (in-process decryption; frames that need repair are lost).
struct GameStreamWorkerCrypto {
    GameStreamGcmDecrypt decrypt;
    GameStreamFecReconstruct reconstruct;
};
// Called once on each worker's own thread.
using GameStreamWorkerCryptoFactory = std::function<GameStreamWorkerCrypto()>;

// What a receive worker starts with; the keys are the worker's own copies.
struct GameStreamVideoReceiverInit {
    GameStreamKey videoKey;
    GameStreamKey iv;
    QString host;
    quint16 videoPort = 0;
    std::optional<qint64> sessionId;
    int receiveBufferBytes = 8'388'608;
    GameStreamWorkerCryptoFactory crypto;
    GameStreamMicrosecondClock microseconds = gameStreamTraceMicroseconds;
};

// The worker's counters of one second, in this order on the wire of the "stats" message.
struct GameStreamVideoWorkerStats {
    std::int64_t packetsReceived = 0;
    std::int64_t packetsLost = 0;
    std::int64_t framesDiscarded = 0;
    std::int64_t parityRepairs = 0;
    std::int64_t videoDatagrams = 0;
    std::int64_t decryptionFailures = 0;
    std::int64_t handoffDrops = 0;
};

struct GameStreamVideoWorkerIdr {
    QString reason;
};
struct GameStreamVideoWorkerLog {
    QString text;
};
// The reflexive address as its wire format, or nothing.
struct GameStreamVideoWorkerStun {
    std::optional<QString> address;
};

// What the worker tells the UI loop: a frame to take (its bytes are shared, not copied), a
// key-frame request, the second's counters, a log line or a STUN answer.
using GameStreamVideoWorkerEvent =
    std::variant<GameStreamVideoHandoffDispatch, GameStreamVideoWorkerIdr, GameStreamVideoWorkerStats,
                 GameStreamVideoWorkerLog, GameStreamVideoWorkerStun>;
// Carries one event to the UI loop; called on the worker's thread.
using GameStreamVideoWorkerOutbox = std::function<void(GameStreamVideoWorkerEvent event)>;

// The video receiver of one session off the UI loop: it owns a UDP socket of its own, admits
// only the host's video port, opens, repairs and assembles frames, and hands them on through
// the hand-off gate, one at a time, as the UI acknowledges them. Lives on its own thread; every
// method runs there, reached from the UI loop only by queued calls.
class GameStreamVideoReceiveWorker final : public QObject {
public:
    static constexpr int kDrainBatch = 256;
    static constexpr std::chrono::milliseconds kExpiryInterval{50};
    static constexpr std::chrono::seconds kStatsInterval{1};
    static constexpr std::chrono::milliseconds kPunchInterval{20};
    static constexpr std::chrono::milliseconds kStunLimit{700};

    GameStreamVideoReceiveWorker(GameStreamVideoReceiverInit init, GameStreamVideoWorkerOutbox outbox);
    ~GameStreamVideoReceiveWorker() override;

    // Binds the socket and starts the timers; false when the socket cannot bind or the host is
    // not an address.
    bool start();
    quint16 localPort() const { return socket_ ? socket_->localPort() : 0; }

    void punch();
    void stun(const QString& host, quint16 port);
    void acknowledge(std::int64_t handoffId, bool accepted);
    // Final: closes the socket, stops the timers and ends the thread's event loop.
    void stop();

private:
    void drain();
    void offer(GameStreamVideoHandoffFrame frame);
    void apply(GameStreamVideoHandoffUpdate update);
    void sendPunch(int remaining);
    void answerStun(std::optional<QString> address);
    void sendStats();

    GameStreamVideoReceiverInit init_;
    const GameStreamVideoWorkerOutbox outbox_;
    SystemClock clock_;
    QHostAddress host_;
    QByteArray punch_;
    std::unique_ptr<QUdpSocket> socket_;
    GameStreamReceptionCounters counters_;
    GameStreamVideoStatistics statistics_;
    GameStreamStatsWindow window_;
    std::int64_t handoffDrops_ = 0;
    GameStreamVideoWorkerStats reported_;
    std::unique_ptr<GameStreamVideoReception> reception_;
    GameStreamVideoHandoffGate gate_;
    QTimer expiry_;
    QTimer stats_;
    bool running_ = false;
    bool draining_ = false;
    std::optional<StunTransactionId> pendingStun_;
};

}  // namespace lumaris::app
