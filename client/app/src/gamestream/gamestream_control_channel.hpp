#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "gamestream/gamestream_control_crypto.hpp"
#include "gamestream/gamestream_error.hpp"
#include "gamestream/gamestream_reliable_control.hpp"
#include "gamestream/gamestream_reliable_control_gates.hpp"
#include "gamestream/gamestream_session_keys.hpp"
#include "gamestream/gamestream_udp_candidate_race.hpp"
#include "gamestream/gamestream_udp_target.hpp"

class QUdpSocket;

namespace lumaris::app {

// Where control datagrams go: the session's control socket and either its committed target or
// the candidates of an open race. The media session owns it; the channel commits a race's winner.
struct GameStreamControlPath {
    QUdpSocket* socket = nullptr;
    std::optional<GameStreamCommittedTarget> committed;
    std::optional<GameStreamUdpCandidateRace> race;
};

// The authenticated control channel of one session towards the host's control actor: sequence
// numbers, tags, and reliable messages kept and retransmitted (after 25, 60, 120, 250, 500 and
// 1000 ms, then every 250 ms) until acknowledged or out of their budget; the newest reliable
// input of a key or button may outlive its budget. One heartbeat a second proves the path while
// the session streams. Lives on the UI loop; the owner may be destroyed by code that a settled
// receipt or a listener resumes.
class GameStreamControlChannel {
public:
    static constexpr std::chrono::milliseconds kRetransmissionTick{10};
    static constexpr std::chrono::seconds kHeartbeatInterval{1};

    struct Sent {
        bool sent = false;
        // For a reliable message that entered the pending table.
        std::optional<GameStreamReliableControlReceipt> receipt;
    };

    // What other parts of the session learn from the channel; each may be empty.
    struct Listeners {
        // Replies 0x11, 0x12 and 0x13 of the host; true when the reply answered a pending request.
        std::function<bool(const QByteArray& plaintext)> reply;
        // The host took a reliable message, or a pending IDR or quality request (type given) ran out
        // of its budget while the session streams.
        std::function<void()> reliableSuccess;
        std::function<void(std::uint8_t messageType)> reliableFailure;
        // After every accepted acknowledgement or reply.
        std::function<void()> liveness;
    };

    // `clock` and `path` must outlive the channel.
    GameStreamControlChannel(Clock& clock, GameStreamControlPath& path);

    Listeners& listeners() { return listeners_; }

    // The control MAC key of the launch's keys; a key held before is zeroed.
    void installKey(const GameStreamSessionKeys& keys);
    // The host's InputProtocolVersion; nothing while no server information is held (counts as 1).
    void setInputProtocolVersion(std::optional<qint64> version) { inputProtocolVersion_ = version; }
    const std::optional<qint64>& inputProtocolVersion() const { return inputProtocolVersion_; }
    void setStreaming(bool streaming) { streaming_ = streaming; }

    // The next sequence number, little-endian; every sender writes it after the type byte.
    QByteArray nextSequenceBytes();

    // Sends once now; a reliable message is also kept for retransmission and counts as sent as
    // soon as it is kept, even when its first send failed. Race targets are normalised (the only
    // error). A reliable input with a supersession target retires the older message of that target
    // at once when the host's input protocol is below 2.
    std::expected<Sent, GameStreamError> trySend(const QByteArray& plaintext, bool reliable,
                                                 const std::vector<GameStreamUdpTarget>& raceTargets = {},
                                                 const std::optional<QString>& supersessionTarget = {});
    // Retires a pending message as not acknowledged (a replaced media-ready attempt).
    void fail(std::uint32_t sequence) { retire(sequence, false); }
    // Retires a pending message as acknowledged by its own reply; false when it is not pending.
    bool acknowledge(std::uint32_t sequence);
    // The authenticated datagram of a pending message (its plaintext, then the tag); null when
    // the sequence is not pending.
    const QByteArray* pendingPacket(std::uint32_t sequence);

    // One datagram that reached the control socket from `source`; `generation` is the socket's
    // setup. Datagrams from anywhere but the committed host or an open race's candidates, and
    // datagrams whose tag does not verify, change nothing.
    void receive(const QByteArray& datagram, const QHostAddress& source, quint16 port, std::int64_t generation);

    // Starts (or restarts) the heartbeat; it stops once `isCurrent` fails.
    void startHeartbeat(std::function<bool()> isCurrent);
    void stopHeartbeat() { heartbeatTimer_.reset(); }

    // Back to sequence 0: every pending message retired unacknowledged, the gates cleared, the
    // key zeroed and dropped.
    void reset();

private:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Pending {
        std::uint32_t sequence = 0;
        QByteArray packet;
        std::optional<QString> supersessionTarget;
        std::vector<GameStreamUdpTarget> raceTargets;
        GameStreamReliableControlReceipt receipt;
        int transmissions = 0;
        TimePoint retryAt;
        GameStreamReliableControlDeadline deadline;

        std::uint8_t type() const { return static_cast<std::uint8_t>(packet.front()); }
    };

    bool sendWire(const QByteArray& datagram, const std::vector<GameStreamUdpTarget>& targets);
    Pending* find(std::uint32_t sequence);
    void retire(std::uint32_t sequence, bool acknowledged);
    void ensureRetryTimer();
    void tick();
    void retransmit(Pending& entry, TimePoint now);
    void expire(std::uint32_t sequence);
    // The sequence of a generic acknowledgement whose message a bare acknowledgement may retire.
    std::optional<std::uint32_t> genericAckSequence(const QByteArray& plaintext);
    void onAcknowledgement(const QByteArray& plaintext, bool fromHost, const QHostAddress& source, quint16 port,
                           std::int64_t generation);
    void notifyTaken();
    bool heartbeatTick(const std::function<bool()>& isCurrent);

    Clock& clock_;
    GameStreamControlPath& path_;
    Listeners listeners_;
    std::optional<GameStreamControlMacKey> key_;
    std::optional<qint64> inputProtocolVersion_;
    bool streaming_ = false;
    std::uint32_t nextSequence_ = 0;
    // In insertion order.
    std::vector<Pending> pending_;
    GameStreamReliableInputSupersession supersession_;
    GameStreamReliableHeartbeatGate heartbeat_;
    std::unique_ptr<ClockTimer> retryTimer_;
    std::unique_ptr<ClockTimer> heartbeatTimer_;
    // Loops that resume other code stop once it has expired.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace lumaris::app
