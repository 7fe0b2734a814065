/*
 * Drives two timers: one resends pending reliable messages or gives them up, the other sends
 * heartbeats. Each tick drops its own timer, and a new one is started only while it is still
 * wanted, so both stop by themselves. A heartbeat is itself sent as a reliable message and is
 * retransmitted like the others. Giving up a message runs code that may destroy the channel, hence
 * the lifetime checks.
 */
#include <QtEndian>

#include <array>

#include "gamestream/gamestream_control_channel.hpp"
#include "gamestream/gamestream_log.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;

constexpr int kScheduledTransmissions = 6;
constexpr std::array<std::chrono::milliseconds, kScheduledTransmissions> kRetrySchedule{25ms,  60ms,  120ms,
                                                                                        250ms, 500ms, 1000ms};
constexpr std::chrono::milliseconds kLateRetryInterval = 250ms;

// `transmissions` counts the resend attempts so far: 0 gives 25 ms, 5 gives 1000 ms, 6 gives 250
// ms.
std::chrono::milliseconds retryDelay(int transmissions) {
    return transmissions < kScheduledTransmissions ? kRetrySchedule[transmissions] : kLateRetryInterval;
}

}  // namespace

void GameStreamControlChannel::ensureRetryTimer() {
    if (retryTimer_) return;
    retryTimer_ = clock_.startTimer(kRetransmissionTick, [this] { tick(); });
}

void GameStreamControlChannel::tick() {
    retryTimer_.reset();
    if (path_.socket == nullptr || pending_.empty()) return;
    const TimePoint now = clock_.steadyNow();
    // Sequences are collected first and looked up again later, because expiring one resumes code
    // that can change pending_.
    std::vector<std::uint32_t> due;
    for (const Pending& entry : pending_) {
        if (entry.retryAt <= now) due.push_back(entry.sequence);
    }
    std::vector<std::uint32_t> expired;
    for (const std::uint32_t sequence : due) {
        Pending* entry = find(sequence);
        if (entry == nullptr) continue;
        const bool newestOfTarget =
            entry->supersessionTarget && supersession_.isNewest(*entry->supersessionTarget, sequence);
        // Past the schedule a message is resent only until its deadline, unless it is the newest
        // input of its target, which has no such limit here.
        if (entry->transmissions < kScheduledTransmissions || newestOfTarget || now < entry->deadline.expiry()) {
            retransmit(*entry, now);
        } else {
            expired.push_back(sequence);
        }
    }
    const std::weak_ptr<int> lifetime = lifetime_;
    for (const std::uint32_t sequence : expired) {
        expire(sequence);
        if (lifetime.expired()) return;
    }
    if (!pending_.empty() && path_.socket != nullptr) ensureRetryTimer();
}

void GameStreamControlChannel::retransmit(Pending& entry, TimePoint now) {
    if (sendWire(entry.packet, entry.raceTargets)) {
        entry.deadline.recordTransmission(now);
        entry.receipt.recordTransmission();
    }
    // A failed send still advances the schedule, though only a successful one is recorded in the
    // deadline and the receipt. The count stops at 6, which keeps the delay at 250 ms.
    if (entry.transmissions < kScheduledTransmissions) ++entry.transmissions;
    entry.retryAt = now + retryDelay(entry.transmissions);
}

void GameStreamControlChannel::expire(std::uint32_t sequence) {
    const Pending* entry = find(sequence);
    if (entry == nullptr) return;
    // Copied out, since the listener below may change pending_ and leave `entry` dangling.
    const std::uint8_t type = entry->type();
    const std::weak_ptr<int> lifetime = lifetime_;
    if (streaming_ && (type == 2 || type == 3 || type == 8) && listeners_.reliableFailure) {
        listeners_.reliableFailure(type);
        if (lifetime.expired()) return;
    }
    qCWarning(gameStreamSessionLog).noquote()
        << QStringLiteral("Reliable control packet was not acknowledged (sequence=%1)").arg(sequence);
    retire(sequence, false);
}

void GameStreamControlChannel::startHeartbeat(std::function<bool()> isCurrent) {
    heartbeatTimer_ = clock_.startTimer(kHeartbeatInterval, [this, isCurrent = std::move(isCurrent)] {
        // A copy: the tick drops the timer that holds this callback.
        const auto current = isCurrent;
        if (heartbeatTick(current)) startHeartbeat(current);
    });
}

bool GameStreamControlChannel::heartbeatTick(const std::function<bool()>& isCurrent) {
    heartbeatTimer_.reset();
    if (!isCurrent()) return false;
    // Returning true keeps the timer going without sending: there is no path yet, or an earlier
    // heartbeat still holds the gate.
    if (path_.socket == nullptr || !path_.committed || heartbeat_.isHeld()) return true;
    QByteArray plaintext(1, '\x04');
    plaintext += nextSequenceBytes();
    const auto sent = trySend(plaintext, true);
    if (sent && sent->receipt) heartbeat_.install(qFromLittleEndian<std::uint32_t>(plaintext.constData() + 1));
    return true;
}

}  // namespace lumaris::app
