#pragma once

#include <QString>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "core/async_result.hpp"
#include "core/clock.hpp"
#include "signaling/signaling_error.hpp"

namespace lumaris::app {

using HostRegistrationAck = std::expected<void, SignalingError>;
using HostRegistrationAckWait = std::shared_ptr<AsyncResult<HostRegistrationAck>>;

// The one pending wait of a host registration for the service's acknowledgement: a newer wait
// supersedes the older, and each wait ends after 10 s at the latest. A wait is acknowledged only
// once the canonical device id that the acknowledgement carries has been persisted. Lives on the
// UI loop.
class HostRegistrationAckGate {
public:
    static constexpr std::chrono::seconds kAckLimit{10};

    // Persists the canonical device id.
    using Persist = std::function<std::expected<void, SignalingError>(const QString& deviceId)>;

    explicit HostRegistrationAckGate(Clock& clock) : clock_(clock) {}
    // Fails a wait still pending, so that nothing waits on a gate that is gone.
    ~HostRegistrationAckGate();

    HostRegistrationAckGate(const HostRegistrationAckGate&) = delete;
    HostRegistrationAckGate& operator=(const HostRegistrationAckGate&) = delete;

    // A new wait; an unfinished earlier one fails with "Host registration was superseded by a newer
    // attempt".
    HostRegistrationAckWait begin();
    // Fails the current wait if it has not finished.
    void reject(const SignalingError& error);
    // Takes an acknowledgement: nothing when no unfinished wait is pending. Without a device id the
    // wait fails ("Host registration ACK omitted its persistent UID"), and so it does when the id
    // cannot be persisted. Otherwise the id is persisted and the wait is handed back for the caller
    // to complete once it has published the registration.
    HostRegistrationAckWait acceptAfterPersistence(const std::optional<QString>& deviceId, const Persist& persist);

    bool hasPendingWait() const { return current_ && !current_->isSettled(); }

private:
    Clock& clock_;
    HostRegistrationAckWait current_;
    std::unique_ptr<ClockTimer> timer_;
};

}  // namespace lumaris::app
