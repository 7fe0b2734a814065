/*
 * Sends authenticated control packets over the session's UDP socket and keeps the reliable ones
 * pending until they are acknowledged, replaced or reset. trySend needs the key from installKey
 * and files each reliable packet under the sequence number that acknowledge later looks up.
 * Settling a receipt can resume waiters that send again or destroy the channel, so entries leave
 * pending_ before their receipts are settled, and members are used afterwards only if the lifetime
 * token still holds.
 */
#include "gamestream/gamestream_control_channel.hpp"

#include <QUdpSocket>
#include <QtEndian>

#include "gamestream/gamestream_log.hpp"

namespace lumaris::app {

GameStreamControlChannel::GameStreamControlChannel(Clock& clock, GameStreamControlPath& path)
    : clock_(clock), path_(path) {}

void GameStreamControlChannel::installKey(const GameStreamSessionKeys& keys) {
    // A key held before is overwritten in place.
    key_ = gameStreamControlMacKey(keys.sessionKey, keys.iv);
}

// Each call uses up a number, even if the packet is never sent. The bytes are little-endian on
// every platform, matching how trySend reads them back.
QByteArray GameStreamControlChannel::nextSequenceBytes() {
    QByteArray bytes(4, Qt::Uninitialized);
    qToLittleEndian(nextSequence_++, bytes.data());
    return bytes;
}

std::expected<GameStreamControlChannel::Sent, GameStreamError> GameStreamControlChannel::trySend(
    const QByteArray& plaintext, bool reliable, const std::vector<GameStreamUdpTarget>& raceTargets,
    const std::optional<QString>& supersessionTarget) {
    // A missing socket, route or key is not an error: nothing is written and nothing becomes
    // pending.
    if (path_.socket == nullptr || (!path_.committed && raceTargets.empty())) return Sent{};
    if (!key_ || plaintext.isEmpty()) return Sent{};
    const QByteArray datagram = authenticateGameStreamControlPacket(*key_, plaintext);
    auto targets = normalizeGameStreamUdpTargets(raceTargets);
    if (!targets) return std::unexpected(targets.error());
    const bool sent = sendWire(datagram, *targets);
    // A reliable packet needs a type byte and four sequence bytes; anything shorter cannot be
    // tracked and is sent once. For example, 04 02 01 00 00 has type 4 and sequence 258.
    if (!reliable || plaintext.size() < 5) return Sent{sent, std::nullopt};

    const auto sequence = qFromLittleEndian<std::uint32_t>(plaintext.constData() + 1);
    const TimePoint now = clock_.steadyNow();
    // A written packet is due again after 25 ms, while one whose first write failed is due at
    // once. The exact datagram is kept, with its authentication already applied.
    Pending entry{.sequence = sequence,
                  .packet = datagram,
                  .supersessionTarget = supersessionTarget,
                  .raceTargets = std::move(*targets),
                  .receipt = {},
                  .transmissions = 0,
                  .retryAt = sent ? now + std::chrono::milliseconds(25) : now,
                  .deadline = GameStreamReliableControlDeadline(static_cast<std::uint8_t>(plaintext.front()), now)};
    if (sent) {
        entry.deadline.recordTransmission(now);
        entry.receipt.recordTransmission();
    }
    // Copied before the entry is moved into pending_, so it can be returned even if the channel is
    // gone by then.
    const GameStreamReliableControlReceipt receipt = entry.receipt;
    const std::weak_ptr<int> lifetime = lifetime_;
    // After a wrap of the counter the number may still be pending.
    retire(sequence, false);
    // Settling the older receipt may have destroyed the channel, so no member may be touched once
    // the token has expired.
    if (lifetime.expired()) return Sent{true, receipt};
    std::optional<std::uint32_t> superseded;
    if (supersessionTarget) superseded = supersession_.install(*supersessionTarget, sequence);
    pending_.push_back(std::move(entry));
    ensureRetryTimer();
    // An unknown protocol version counts as 1. Below version 2 the replaced packet is dropped;
    // from 2 on it stays pending. This comes last because it too can destroy the channel, and only
    // the local receipt is read afterwards.
    if (superseded && inputProtocolVersion_.value_or(1) < 2) retire(*superseded, false);
    // True even after a failed first write, since the packet is now pending.
    return Sent{true, receipt};
}

// Race targets take precedence over the committed path. Each one is tried, and a single complete
// write counts as success.
bool GameStreamControlChannel::sendWire(const QByteArray& datagram, const std::vector<GameStreamUdpTarget>& targets) {
    QUdpSocket* const socket = path_.socket;
    if (socket == nullptr) return false;
    if (!targets.empty()) {
        bool sent = false;
        for (const GameStreamUdpTarget& target : targets) {
            if (socket->writeDatagram(datagram, QHostAddress(target.host), static_cast<quint16>(target.controlPort)) ==
                datagram.size()) {
                sent = true;
            } else {
                qCDebug(gameStreamSessionLog).noquote()
                    << QStringLiteral("Control candidate send failed: ") + socket->errorString();
            }
        }
        return sent;
    }
    if (!path_.committed) return false;
    if (socket->writeDatagram(datagram, path_.committed->host, path_.committed->controlPort) == datagram.size()) {
        return true;
    }
    qCDebug(gameStreamSessionLog).noquote() << QStringLiteral("Control packet send failed: ") + socket->errorString();
    return false;
}

GameStreamControlChannel::Pending* GameStreamControlChannel::find(std::uint32_t sequence) {
    for (Pending& entry : pending_) {
        if (entry.sequence == sequence) return &entry;
    }
    return nullptr;
}

// False for a number that is not pending, such as a repeated acknowledgement.
bool GameStreamControlChannel::acknowledge(std::uint32_t sequence) {
    if (find(sequence) == nullptr) return false;
    retire(sequence, true);
    return true;
}

// The pointer refers into pending_ and is valid only until that list next changes.
const QByteArray* GameStreamControlChannel::pendingPacket(std::uint32_t sequence) {
    const Pending* entry = find(sequence);
    return entry != nullptr ? &entry->packet : nullptr;
}

void GameStreamControlChannel::retire(std::uint32_t sequence, bool acknowledged) {
    const auto found = std::ranges::find(pending_, sequence, &Pending::sequence);
    if (found == pending_.end()) return;
    // Moved out and erased first, because a resumed waiter may change pending_ and invalidate the
    // iterator.
    const Pending entry = std::move(*found);
    pending_.erase(found);
    if (entry.type() == 4) heartbeat_.retire(sequence);
    if (entry.supersessionTarget) supersession_.retire(*entry.supersessionTarget, sequence);
    // Last: the waiters it resumes may send again or end the session.
    entry.receipt.retire(acknowledged);
}

void GameStreamControlChannel::reset() {
    nextSequence_ = 0;
    // All state is cleared before any waiter runs, so one that sends again meets an empty channel
    // without a key, not half-cleared state.
    const std::vector<Pending> retired = std::exchange(pending_, {});
    supersession_.clear();
    heartbeat_.clear();
    key_.reset();
    retryTimer_.reset();
    const std::weak_ptr<int> lifetime = lifetime_;
    for (const Pending& entry : retired) {
        entry.receipt.retire(false);
        if (lifetime.expired()) return;
    }
}

}  // namespace lumaris::app
