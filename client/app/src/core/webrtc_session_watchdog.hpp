#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/clock.hpp"

namespace lumaris::app {

enum class WebRtcSessionWatchdogStage {
    Starting,
    AwaitingAnswer,
    AwaitingConnected,
    ConnectedActivity,
    DisconnectedGrace
};

// The stage's name in logs and retire reasons ("starting", "awaitingAnswer", ...).
std::string_view webRtcSessionWatchdogStageName(WebRtcSessionWatchdogStage stage);

// Compared by identity: host mode makes a fresh one for each startup of a viewer's session.
class WebRtcSessionToken {
public:
    static WebRtcSessionToken create() { return WebRtcSessionToken(std::make_shared<const char>()); }
    bool operator==(const WebRtcSessionToken&) const = default;

private:
    explicit WebRtcSessionToken(std::shared_ptr<const char> identity) : identity_(std::move(identity)) {}
    std::shared_ptr<const char> identity_;
};

// Names one WebRTC session of the host.
struct WebRtcSessionIdentity {
    QString viewerId;
    QString sessionId;
    std::int64_t generation = 0;
    WebRtcSessionToken token;

    bool operator==(const WebRtcSessionIdentity&) const = default;
};

struct WebRtcSessionLease {
    WebRtcSessionIdentity session;
    WebRtcSessionWatchdogStage stage;
};

// Supervises the phases of the host's one WebRTC session, each with its own deadline. When a
// deadline passes while its lease is still armed, the expiry handler gets the lease (host mode
// tears the session down). Calls that name another session or come in the wrong stage are
// ignored and report false. One per host, on the UI loop.
class WebRtcSessionWatchdog {
public:
    using ExpiryHandler = std::function<void(const WebRtcSessionLease& lease)>;

    static constexpr std::chrono::milliseconds kStartingLimit = std::chrono::seconds(60);
    static constexpr std::chrono::milliseconds kAwaitingAnswerLimit = std::chrono::seconds(30);
    static constexpr std::chrono::milliseconds kAwaitingConnectedLimit = std::chrono::seconds(30);
    static constexpr std::chrono::milliseconds kConnectedActivityLimit = std::chrono::seconds(20);
    static constexpr std::chrono::milliseconds kDisconnectedGraceLimit = std::chrono::seconds(12);

    explicit WebRtcSessionWatchdog(Clock& clock) : clock_(clock) {}
    WebRtcSessionWatchdog(const WebRtcSessionWatchdog&) = delete;
    WebRtcSessionWatchdog& operator=(const WebRtcSessionWatchdog&) = delete;

    // The arm operations replace whatever was armed.
    void armStarting(const WebRtcSessionIdentity& session, ExpiryHandler onExpiry);
    void armAfterOffer(const WebRtcSessionIdentity& session, ExpiryHandler onExpiry);

    // Awaiting the answer -> awaiting the connection.
    bool observeAnswer(const WebRtcSessionIdentity& session);
    // From any stage of this session, or from none: connected, watching for input-channel activity.
    bool observeConnected(const WebRtcSessionIdentity& session, ExpiryHandler onExpiry);
    // A message on one of the viewer's input channels restarts the activity deadline.
    bool observeActivity(const WebRtcSessionIdentity& session);
    // From any stage of this session but the grace itself (which is never extended), or from none.
    bool observeDisconnected(const WebRtcSessionIdentity& session, ExpiryHandler onExpiry);

    bool cancelExact(const WebRtcSessionIdentity& session);
    void cancel();

    std::optional<WebRtcSessionLease> lease() const;

private:
    bool leaseMatches(const WebRtcSessionIdentity& session) const;
    void arm(const WebRtcSessionIdentity& session, WebRtcSessionWatchdogStage stage);
    void schedule();

    Clock& clock_;
    std::unique_ptr<ClockTimer> timer_;
    // Every move makes a new lease object, so that a deadline armed for an older one does nothing.
    std::shared_ptr<const WebRtcSessionLease> lease_;
    ExpiryHandler onExpiry_;
};

}  // namespace lumaris::app
