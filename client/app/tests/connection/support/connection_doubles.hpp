#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>

#include "connection/gamestream_start_up.hpp"
#include "connection/webrtc_viewer_session.hpp"
#include "core/async_result.hpp"
#include "gamestream/gamestream_session_media.hpp"

namespace lumaris::app::testing {

// A WebRTC viewer session that connects at once and keeps fresh-peer authorisations the way the
// real one does: one pending at a time, owned while active, retired when cancelled.
class ViewerSessionDouble final : public WebRtcViewerSession {
public:
    QCoro::Task<std::expected<void, QString>> connect() override;
    QCoro::Task<std::expected<PreparedPeerAuthorization, QString>> prepareFreshWebRtcAuthorization() override;
    bool ownsFreshPeerAuthorization(const RemoteSessionPeerAuthorization& authorization) const override;
    bool bindFreshWebRtcAuthorizationHost(const RemoteSessionPeerAuthorization& authorization,
                                          const QString& hostId) override;
    bool completeFreshWebRtcAuthorization(const RemoteSessionPeerAuthorization& authorization, const QString& hostId,
                                          const QString& sessionId) override;
    QCoro::Task<> cancelFreshWebRtcAuthorization(
        std::shared_ptr<RemoteSessionPeerAuthorization> authorization) override;
    void setReconnectInfo(const QString& deviceId, const QString& pin) override {
        reconnectInfo = deviceId + u'/' + pin;
    }
    bool startCompanionForAcceptedGameStream(const QString& hostId, const QString& sessionId) override {
        companionPairs.append(hostId + u'/' + sessionId);
        return adoptsCompanion;
    }
    void markGameStreamSignalingRecoveryFailed() override { ++recoveryFailures; }
    void setRemoteAudioEnabled(bool enabled) override { audio.append(enabled); }
    QCoro::Task<std::expected<void, QString>> stopCompanionTransport() override;

    int connects = 0;
    // What the next connect answers.
    std::expected<void, QString> connectResult;
    std::shared_ptr<RemoteSessionPeerAuthorization> pending;
    QStringList boundHosts;
    // "<host>/<session>" of each completed authorisation.
    QStringList completed;
    int cancellations = 0;
    int recoveryFailures = 0;
    QList<bool> audio;
    int companionStops = 0;
    // "<device>/<pin>" of the last reconnect information.
    QString reconnectInfo;
    // "<host>/<session>" of each pair it was asked to accompany, and whether it adopts them.
    QStringList companionPairs;
    bool adoptsCompanion = true;

private:
    std::int64_t generation_ = 0;
};

class ViewerSessionsDouble final : public WebRtcViewerSessions {
public:
    WebRtcViewerSession& sessionFor(const QString& hostClientId) override;
    // The session of that host, made on first use.
    ViewerSessionDouble& of(const QString& hostClientId);

private:
    std::map<QString, std::unique_ptr<ViewerSessionDouble>> sessions_;
};

// The GameStream start-up as the test scripts it: every connect is recorded and held until the
// test commits it, fails it back to WebRTC, or ends it.
class StartUpDouble final : public GameStreamStartUp {
public:
    QCoro::Task<bool> connect(std::shared_ptr<GameStreamStartUpContext> context) override;

    struct Held {
        std::shared_ptr<GameStreamStartUpContext> context;
        std::shared_ptr<AsyncResult<bool>> answer = std::make_shared<AsyncResult<bool>>();
    };
    QList<Held> held;

    // Adopts `session` (with `rates` and `companion`, when given) and commits H.265 media.
    void commit(int index, GameStreamSessionNotifier& session, const GameStreamRateFigureSource& rates,
                WebRtcViewerSession* companion = nullptr);
    // Falls back for `reason` and answers what the fallback answered.
    void fallBack(int index, const QString& reason);
    // Answers every connect still held with false.
    void releaseAll();
};

// GameStream media that carries nothing; a session on it can be made and disconnected.
class IdleSessionMedia : public GameStreamSessionMedia {
public:
    bool isReceiving() const override { return false; }
    QCoro::Task<std::expected<void, GameStreamError>> open(GameStreamLaunchedStream, GameStreamCurrency) override;
    void startStreaming(GameStreamCurrency) override {}
    void dropDecoderConfiguration() override {}
    QCoro::Task<bool> terminate(std::chrono::milliseconds) override;
    void terminateOnce() override {}
    QCoro::Task<> close() override;
    void resetTracking() override {}
    std::expected<bool, GameStreamError> sendInput(GsInputType, const GsInputFields&) override { return false; }
    QCoro::Task<bool> releaseInput(GsHeldInput) override;
    QCoro::Task<std::optional<GameStreamIdrDispatch>> requestIdr(QString) override;
    void setControlLivenessListener(std::function<void()>) override {}
};

// GameStream media whose control path the test plays: it takes every input (unless told not to)
// and records it, holds each release and quality request until the test answers it, and offers
// the input level it is given.
class ScriptedControlMedia final : public IdleSessionMedia {
public:
    struct Input {
        GsInputType type;
        GsInputFields fields;
        bool operator==(const Input&) const = default;
    };
    struct QualityRequest {
        int bitrateKbps = 0;
        int fps = 0;
        int height = 0;
        bool operator==(const QualityRequest&) const = default;
    };

    std::expected<bool, GameStreamError> sendInput(GsInputType type, const GsInputFields& fields) override;
    QCoro::Task<bool> releaseInput(GsHeldInput held) override;
    QCoro::Task<std::optional<bool>> requestQualityChange(int bitrateKbps, int fps, int height) override;
    std::optional<qint64> inputCapabilityLevel() const override { return level; }
    // Answers what it holds, releases false and quality requests with nothing, and from then on
    // every new one at once: a test ends without a wait left open.
    void stopHolding();

    std::optional<qint64> level;
    bool takesInput = true;
    QList<Input> inputs;
    // Each release: what it asked to release, and its answer for the test to settle.
    QList<GsHeldInput> releases;
    QList<std::shared_ptr<AsyncResult<bool>>> releaseAnswers;
    QList<QualityRequest> qualityRequests;
    QList<std::shared_ptr<AsyncResult<std::optional<bool>>>> qualityAnswers;

private:
    bool holding_ = true;
};

struct FixedRateFigures final : GameStreamRateFigureSource {
    GameStreamRateFigures figures;
    GameStreamRateFigures rateFigures() const override { return figures; }
};

}  // namespace lumaris::app::testing
