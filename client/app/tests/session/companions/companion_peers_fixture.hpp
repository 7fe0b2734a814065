#pragma once

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "host/host_clipboard_service.hpp"
#include "host/host_file_service.hpp"
#include "host_webrtc_harness.hpp"
#include "memory_clipboard_io.hpp"
#include "memory_preference_store.hpp"
#include "session/remote_session_notifier.hpp"
#include "signaling_direct_connect.hpp"

namespace lumaris::app::testing {

// The connection manager beside a GameStream session: it reserves monitor-control authorities of
// one GameStream session and records what the viewer session asked of it.
class CompanionConnectionManager final : public RemoteSessionConnectionManager {
public:
    bool beginGameStreamSignalingRecovery(const QString&, const QString&, GameStreamSignalingRecoveryFlags) override {
        ++recoveries;
        return false;
    }
    bool observeGameStreamSessionRouteReady(const QString&, const QString&) override { return true; }
    void notifyWebRtcSessionConnected(const QString&) override { ++webRtcConnections; }
    bool gameStreamDirectMode() const override { return false; }
    bool nativeMonitorReconnectRunning() const override { return false; }
    QCoro::Task<bool> reconnectForNativeGameStreamMonitor(int) override { co_return false; }
    void rememberGameStreamMonitorIntent(int) override {}
    std::optional<GameStreamMonitorControlAuthority> reserveGameStreamMonitorControlAuthority(bool advance) override {
        if (advance) ++authority.selectionGeneration;
        return authority;
    }
    bool gameStreamMonitorControlAuthorityIsCurrent(const GameStreamMonitorControlAuthority& held) const override {
        return held == authority;
    }
    QCoro::Task<std::optional<HostMonitorInfo>> gameStreamMonitorControl(
        std::optional<int>, std::optional<GameStreamMonitorControlAuthority>) override {
        ++controlPathRequests;
        co_return std::nullopt;
    }

    GameStreamMonitorControlAuthority authority{.gameSession = 1, .signalingEpoch = {}, .selectionGeneration = 0};
    int recoveries = 0;
    int webRtcConnections = 0;
    int controlPathRequests = 0;
};

// A viewer session beside a GameStream session, against host mode with its real WebRTC transport,
// clipboard service and file service, at the service double; the peers meet on loopback. Time of
// both sides runs on the harness's driven clock.
class CompanionPeersFixture : public ::testing::Test {
protected:
    struct Pair {
        QString hostId;
        QString sessionId;
    };

    void SetUp() override;
    void TearDown() override;

    // A GameStream-first direct connect that the host accepts; the pair the connection manager
    // would hand the session on commit.
    std::optional<Pair> admitGameStreamViewer();
    RemoteSessionNotifier& makeSession(const QString& hostClientId);
    // What the viewer sent through the double, of `type`.
    QList<QJsonObject> sentByViewer(const QString& type);
    QString viewerId() const { return viewer->clientId().value_or(QString()); }
    bool companionOpen() const;

    QStringList sessionLog();
    qsizetype logged(const QString& text);

    HostWebRtcHarness h;
    QTemporaryDir folders;
    std::unique_ptr<HostClipboardService> hostClipboard;
    // The host's and the viewer's clipboards, once their synchronisation first made them.
    MemoryClipboardIo* hostClipboardIo = nullptr;
    MemoryClipboardIo* viewerClipboardIo = nullptr;
    std::unique_ptr<HostFileService> hostFiles;
    MemoryPreferenceStore viewerIdentity;
    std::unique_ptr<SignalingService> viewer;
    std::unique_ptr<SignalingDirectConnect> directConnect;
    CompanionConnectionManager manager;
    std::unique_ptr<RemoteSessionNotifier> session;
};

}  // namespace lumaris::app::testing
