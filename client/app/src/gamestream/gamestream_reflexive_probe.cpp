/*
 * Sends a STUN request and suspends until a matching datagram is offered, the time limit passes,
 * sending fails or a newer discovery takes over.
 */
#include "gamestream/gamestream_reflexive_probe.hpp"

#include <QUdpSocket>

namespace lumaris::app {

QCoro::Task<std::optional<InternetAddressWithPort>> ReflexiveProbe::discover(Clock& clock, QUdpSocket& socket,
                                                                             QHostAddress server, quint16 port) {
    // This copy keeps the slot alive if the probe is destroyed during the wait.
    const std::shared_ptr<Slot> slot = slot_;
    if (slot->pending) slot->pending->answer->settle(std::nullopt);
    const auto answer = std::make_shared<Answer>();
    const StunTransactionId transactionId = newStunTransactionId();
    slot->pending = Slot::Pending{transactionId, answer};
    const auto limit = clock.startTimer(kAnswerLimit, [answer] { answer->settle(std::nullopt); });
    if (socket.writeDatagram(buildStunBindingRequest(transactionId), server, port) < 0) answer->settle(std::nullopt);
    auto address = co_await Answer::wait(answer);
    // A newer discovery may have put its own entry here by now, and that one must stay.
    if (slot->pending && slot->pending->answer == answer) slot->pending.reset();
    co_return address;
}

bool ReflexiveProbe::offer(QByteArrayView datagram) {
    if (!slot_->pending) return false;
    auto address = parseStunBindingResponse(datagram, slot_->pending->transactionId);
    if (!address) return false;
    // Emptied before settling, so a duplicate answer is no longer claimed.
    const auto answer = std::exchange(slot_->pending, std::nullopt)->answer;
    answer->settle(std::move(address));
    return true;
}

}  // namespace lumaris::app
