#pragma once

#include <QJsonObject>
#include <QMetaObject>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>

#include "connection/connection_error.hpp"
#include "connection/direct_connect_options.hpp"
#include "connection/direct_gamestream_endpoint.hpp"
#include "connection/receiver_codec_choice.hpp"
#include "core/async_result.hpp"
#include "core/clock.hpp"
#include "core/settings_notifier.hpp"
#include "signaling/signaling_message.hpp"
#include "signaling/signaling_service.hpp"

namespace lumaris::app {

class ConnectionManagerNotifier;
class GameStreamRouteSelection;

// What every direct-connect attempt uses; owned by ConnectionService.
struct DirectConnectServices {
    SignalingService& signaling;
    const SettingsNotifier& settings;
    Clock& clock;
    ConnectionManagerNotifier& manager;
    GameStreamRouteSelection& routes;
    VideoReceiverCodecQuery receiverCodecs;
    QString localHostName;
};

// One `DirectConnectRequest` and the replies that belong to it, from the request to the hand-over
// to GameStream or WebRTC, a failure, or a time-out. An attempt given up ("stale") keeps
// listening a while only to retire a session the host grants it late. Lives on the UI loop;
// held by shared pointers, since its listening may outlast the call.
class DirectConnectAttempt final : public std::enable_shared_from_this<DirectConnectAttempt> {
public:
    using Result = std::expected<QString, ConnectionError>;

    static constexpr std::chrono::seconds kStaleListening{12};

    DirectConnectAttempt(DirectConnectServices& services, QString deviceId, std::optional<QString> pin, QString codec,
                         DirectConnectOptions options);
    ~DirectConnectAttempt();

    // The attempt within `remaining`: the host's signaling client id, or why not.
    QCoro::Task<Result> run(std::chrono::milliseconds remaining);

    // Listening to signaling, or running.
    bool isBusy() const { return listening() || running_; }
    // The services are going away: stop listening, fail a pending call, never touch them again.
    void detach();

private:
    // lifecycle
    bool isCurrent() const;
    bool completed() const { return completer_->isSettled(); }
    void fail(ConnectionError error);
    void complete(const QString& hostClientId);
    bool listening() const { return static_cast<bool>(messages_); }
    void subscribe();
    void endSubscription();
    void cancelStaleAttempt();
    bool retireAcceptedPair();
    void onTimeout();
    void sendRequest();

    // replies
    void onMessage(const SignalingMessage& message);
    void onStreamError(const QString& error);
    bool belongsToRequest(const QJsonObject& payload) const;
    void onRegistered();
    void onDirectConnectResult(const QJsonObject& payload);
    void onStaleDirectConnectResult(const QJsonObject& payload);
    void onGameStreamEndpoint(const QJsonObject& payload);
    void onConnectionResponse(const QJsonObject& payload);
    void onSdpOffer(const SignalingMessage& message);
    void onSessionUnavailable(const QJsonObject& payload);
    void onError(const QJsonObject& payload);
    QString acceptedPairText() const;

    // hand-over
    QCoro::Task<> startGameStream(DirectGameStreamEndpoint endpoint);
    QCoro::Task<> completeWithWebRtcFallback(QString hostClientId, std::optional<QString> gameStreamFailureReason,
                                             bool requestHostFallback);

    DirectConnectServices& services_;
    const QString deviceId_;
    const std::optional<QString> pin_;
    const QString codec_;
    const DirectConnectOptions options_;
    const QString requestId_;
    bool detached_ = false;
    bool running_ = false;

    bool gameStreamFirst_ = false;
    bool allowWebRtcFallback_ = false;
    QString primaryCodec_;
    QString fallbackCodec_;
    std::optional<QString> viewerClientId_;
    bool requestSent_ = false;
    std::optional<QString> acceptedHostClientId_;
    std::optional<QString> acceptedSessionId_;
    std::optional<DirectGameStreamEndpoint> pendingEndpoint_;
    bool gameStreamStarted_ = false;
    bool gameStreamAbandoned_ = false;
    bool webRtcFallbackStarted_ = false;
    bool stale_ = false;

    QMetaObject::Connection messages_;
    QMetaObject::Connection streamErrors_;
    std::unique_ptr<ClockTimer> staleListenTimer_;
    std::unique_ptr<ClockTimer> deadline_;
    std::shared_ptr<AsyncResult<Result>> completer_ = std::make_shared<AsyncResult<Result>>();
};

}  // namespace lumaris::app
