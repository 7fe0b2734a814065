/*
 * Takes a datagram from the control socket through a source check, then tag verification, then
 * dispatch by its type byte. A generic acknowledgement retires its pending message and may commit
 * a race's winner; the other replies go to the reply listener. Receipts and listeners can destroy
 * the channel, so code that runs after them first tests a weak reference to lifetime_.
 */
#include <QtEndian>

#include "gamestream/gamestream_control_channel.hpp"
#include "gamestream/gamestream_log.hpp"

namespace lumaris::app {
namespace {

constexpr std::uint8_t kGenericAck = 0x10;

bool isReplyType(std::uint8_t type) {
    return type == 0x11 || type == 0x12 || type == 0x13;
}

}  // namespace

void GameStreamControlChannel::receive(const QByteArray& datagram, const QHostAddress& source, quint16 port,
                                       std::int64_t generation) {
    const bool fromHost =
        path_.committed && path_.committed->host.isEqual(source) && path_.committed->controlPort == port;
    // An open race admits its candidates too, but they get no further than a generic
    // acknowledgement; replies need the committed host.
    const bool fromRace = path_.race && path_.race->permitsSource(generation, source, port);
    if (!fromHost && !fromRace) return;
    if (!key_) return;
    const auto plaintext = verifyGameStreamControlPacket(*key_, datagram);
    if (!plaintext) {
        qCDebug(gameStreamSessionLog) << "Rejected unauthenticated GameStream control response";
        return;
    }
    const auto type = static_cast<std::uint8_t>(plaintext->front());
    if (type == kGenericAck) return onAcknowledgement(*plaintext, fromHost, source, port, generation);
    if (!fromHost || !isReplyType(type) || !listeners_.reply) return;
    const std::weak_ptr<int> lifetime = lifetime_;
    if (listeners_.reply(*plaintext) && !lifetime.expired()) notifyTaken();
}

std::optional<std::uint32_t> GameStreamControlChannel::genericAckSequence(const QByteArray& plaintext) {
    // One type byte and a four-byte sequence: 10 05 00 00 00 acknowledges sequence 5.
    if (plaintext.size() != 5 || static_cast<std::uint8_t>(plaintext.front()) != kGenericAck) return std::nullopt;
    const auto sequence = qFromLittleEndian<std::uint32_t>(plaintext.constData() + 1);
    const Pending* entry = find(sequence);
    // Display and quality requests are answered only by their own replies.
    if (entry == nullptr || entry->type() == 6 || entry->type() == 7 || entry->type() == 8) return std::nullopt;
    return sequence;
}

void GameStreamControlChannel::onAcknowledgement(const QByteArray& plaintext, bool fromHost, const QHostAddress& source,
                                                 quint16 port, std::int64_t generation) {
    const auto sequence = genericAckSequence(plaintext);
    if (!sequence) return;
    if (!fromHost) {
        // Only a message that was sent to race candidates can decide the race. find() cannot
        // return null here, since genericAckSequence has just found the entry.
        if (find(*sequence)->raceTargets.empty()) return;
        const auto winner = path_.race->acceptAuthenticatedAck(generation, source, port, *sequence);
        if (!winner) return;
        // Committed before the message is retired, so that code resumed by its receipt already
        // finds the target and no open race.
        path_.committed = GameStreamCommittedTarget::from(*winner);
        path_.race.reset();
        qCInfo(gameStreamSessionLog).noquote()
            << QStringLiteral("GameStream UDP candidate committed from authenticated ACK: %1:%2/%3/%4")
                   .arg(winner->host)
                   .arg(winner->videoPort)
                   .arg(winner->audioPort)
                   .arg(winner->controlPort);
    }
    const std::weak_ptr<int> lifetime = lifetime_;
    retire(*sequence, true);
    if (!lifetime.expired()) notifyTaken();
}

void GameStreamControlChannel::notifyTaken() {
    const std::weak_ptr<int> lifetime = lifetime_;
    if (listeners_.reliableSuccess) listeners_.reliableSuccess();
    // reliableSuccess may have destroyed the channel, so listeners_ is read again only while
    // lifetime_ lives.
    if (!lifetime.expired() && listeners_.liveness) listeners_.liveness();
}

}  // namespace lumaris::app
