#pragma once

#include <QList>
#include <QStringList>

#include <memory>
#include <utility>

#include "engine/binary_messenger.hpp"
#include "host/host_service.hpp"
#include "scripted_gamestream_host.hpp"
#include "signaling_harness.hpp"

namespace lumaris::app::testing {

// The viewer side as host mode's lifecycle sees it: GameStream viewers that a test puts in
// place, and a record of what the lifecycle asked of it. A retired session departs at once.
class FakeHostViewers final : public HostViewers {
public:
    QList<ViewerSignalingKey> gameStream;
    QList<std::pair<ViewerSignalingKey, QString>> retired;
    QStringList messageTypes;
    QStringList steps;

    bool hasAnyViewer() const override { return !gameStream.isEmpty(); }
    bool isIdleForPublication() const override { return true; }
    QList<ViewerSignalingKey> gameStreamSessions() const override { return gameStream; }
    bool holdsGameStreamSession(const ViewerSignalingKey& key) const override { return gameStream.contains(key); }
    bool hasNativeWorkInFlight(const QString&) const override { return false; }
    QCoro::Task<> handleSignalingMessage(SignalingMessage message, std::int64_t) override;
    void signalingLost() override { steps << QStringLiteral("signalingLost"); }
    QCoro::Task<> retireExactAcceptedSession(ViewerSignalingKey key, QString reason) override;
    void clearAdmissionWaits() override { steps << QStringLiteral("clearAdmissionWaits"); }
    void cancelSessionWatchdog() override { steps << QStringLiteral("cancelSessionWatchdog"); }
    QCoro::Task<> departWebRtcViewer() override;
    QCoro::Task<> disconnectAllViewers() override;
    QCoro::Task<> detachedWebRtcCleanups() override;
    void nativeHostStopped() override { steps << QStringLiteral("nativeHostStopped"); }
};

// Counts the power assertions; each succeeds.
class RecordingPower final : public HostPowerController {
public:
    int reachable = 0;
    int reachableCleared = 0;
    int displayCleared = 0;

    bool keepHostReachable() override { return ++reachable > 0; }
    bool clearHostReachable() override { return ++reachableCleared > 0; }
    bool activateRemoteDisplay() override { return true; }
    bool clearRemoteDisplay() override { return ++displayCleared > 0; }
};

// Host mode as the application composes it, against the service double (signed in) and the
// GameStream host on the program's side of the engine channel: scripted, unless a test relays it
// to the real native host. Time moves only when the test advances the clock.
class HostServiceHarness : public SignalingHarness {
public:
    virtual ~HostServiceHarness() = default;

    // Starts the double and host mode over it; `tls`: signaling over wss.
    bool start(bool tls = true);
    // Host mode anew, over a signaling client of `serverUrl`.
    void useSignalingServer(const QString& serverUrl);

    // A scripted host with its default answers in place of the current one.
    void replaceGameStreamHost();

    bool startHosting();
    void stopHosting();

    // The payloads of the RegisterHost frames the double received so far.
    QList<QJsonObject> registrations();
    // Waits until the double received `count` RegisterHost frames, letting the client's reconnect
    // timers run out as needed; false (and a failure) otherwise.
    bool awaitRegistrations(int count);
    // One period of the monitors, and time for what it set off.
    void tick();
    // Runs what is already posted to the event loop, so that answers on their way arrive before
    // the clock moves on.
    void drainPostedEvents();
    QStringList hostLog();

protected:
    // The viewer side host mode is built with, once signaling and the controller exist; and the
    // moment host mode exists.
    virtual HostViewers& viewerSide() { return viewers; }
    virtual void hostCreated() {}

public:
    engine::EngineMessenger messenger;
    std::unique_ptr<ScriptedGameStreamHost> gameStream;
    std::unique_ptr<SignalingService> signaling;
    std::shared_ptr<GameStreamHostController> controller;
    NativeBridge native{QStringLiteral("/nonexistent/liblumaris_native.so")};
    RecordingPower power;
    FakeHostViewers viewers;
    std::unique_ptr<HostService> host;
};

}  // namespace lumaris::app::testing
