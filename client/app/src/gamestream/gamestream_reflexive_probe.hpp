#pragma once

#include <QByteArrayView>
#include <QHostAddress>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

#include "core/async_result.hpp"
#include "core/clock.hpp"
#include "gamestream/gamestream_stun.hpp"
#include "gamestream/internet_address_with_port.hpp"

class QUdpSocket;

namespace lumaris::app {

// Finds the public endpoint that a STUN server sees for one socket. The socket's reader offers
// every datagram to the probe first, so the answer is taken out of the socket's normal traffic.
// Lives on the UI loop; a discovery may outlive the probe.
class ReflexiveProbe {
public:
    static constexpr std::chrono::milliseconds kAnswerLimit{700};

    // Sends one Binding request (never repeated) and waits for its answer at most kAnswerLimit
    // on `clock`, which must outlive the call; nothing when none came. A new discovery ends a
    // pending one without an address.
    QCoro::Task<std::optional<InternetAddressWithPort>> discover(Clock& clock, QUdpSocket& socket, QHostAddress server,
                                                                 quint16 port);
    // True when the datagram answered the pending discovery, which then completes with it.
    bool offer(QByteArrayView datagram);
    bool isPending() const { return slot_->pending.has_value(); }

private:
    using Answer = AsyncResult<std::optional<InternetAddressWithPort>>;
    struct Slot {
        struct Pending {
            StunTransactionId transactionId;
            std::shared_ptr<Answer> answer;
        };
        std::optional<Pending> pending;
    };

    std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

}  // namespace lumaris::app
