#pragma once

#include <QJsonObject>
#include <QStringList>

#include <functional>

#include <memory>
#include <optional>

#include "host/host_viewer_service.hpp"
#include "host_service_harness.hpp"

namespace lumaris::app::testing {

// The WebRTC transport and the control relay as the registry meets them: a record of what it
// asked; no peer connection is ever made.
class RecordingViewerMedia final : public HostViewerMedia {
public:
    QStringList calls;
    HostViewerService* registry = nullptr;
    // Where GameStream control requests go; dropped without it.
    std::function<QCoro::Task<>(QJsonObject payload, std::int64_t generation)> gameStreamControl;

    bool hasMainPeerConnection() const override { return false; }
    bool isPeerConnected() const override { return false; }
    std::optional<QString> companionOwner(HostCompanionTransport) const override { return std::nullopt; }
    bool cleanupBlocksCapture() const override { return false; }
    bool cleanupStalled() const override { return false; }
    QCoro::Task<> ensureWebRtcStarted(QString viewerId, QString sessionId, std::int64_t) override;
    void armWebRtcStartupWatchdog(QString viewerId, QString sessionId, std::int64_t) override;
    void cancelSessionWatchdog() override {}
    void adoptMonitor(int) override {}
    QCoro::Task<> applyMainAnswer(QJsonObject, std::int64_t) override;
    QCoro::Task<> addMainIceCandidate(QJsonObject, std::int64_t) override;
    QCoro::Task<> startCompanion(HostCompanionTransport, QString, std::int64_t) override;
    QCoro::Task<> applyCompanionAnswer(HostCompanionTransport, QJsonObject, std::int64_t) override;
    QCoro::Task<> addCompanionIceCandidate(HostCompanionTransport, QJsonObject, std::int64_t) override;
    QCoro::Task<> closeCompanion(HostCompanionTransport, QString) override;
    QCoro::Task<> webRtcViewerDisconnected(QString viewerId, bool) override;
    QCoro::Task<> detachedCleanups() override;
    QCoro::Task<> handleGameStreamControlRequest(QJsonObject, std::int64_t) override;
};

// A breaker reading that the test sets.
class ScriptedCaptureCircuit final : public HostCaptureCircuit {
public:
    HostCaptureHealth health;
    HostCaptureHealth status() const override { return health; }
};

// Where a test plays a viewer: its messages go to the host through the service double, and what
// the host sent is read back from the double's record.
class ViewerSignalingPath {
public:
    virtual ~ViewerSignalingPath() = default;

    // One message from a viewer, delivered by the double to the host.
    virtual void sendFromViewer(const QString& type, const QJsonObject& payload) = 0;
    // The payloads of the frames of `type` that the host sent so far.
    virtual QList<QJsonObject> sentByHost(const QString& type) = 0;
};

// Host mode with its real viewer registry, against the service double, where the test plays the
// viewers by sending their messages to the host through the double. The display stand-in is
// asleep for `asleepReads` reads, then awake.
class HostViewerHarness : public HostServiceHarness, public ViewerSignalingPath {
public:
    // Hosting over wss; false (and a failure) otherwise.
    bool startHosting();

    void sendFromViewer(const QString& type, const QJsonObject& payload) override;
    QList<QJsonObject> sentByHost(const QString& type) override;
    // Waits until the host sent `count` frames of `type`.
    bool awaitSentByHost(const QString& type, int count);
    // Advances the clock in steps of 50 ms, letting the loop run between them.
    void advance(std::chrono::milliseconds step);

    static QJsonObject connectionRequest(const QString& viewerId, const QString& sessionId,
                                         bool gameStreamFirst = false);

    // What the viewers' messages lead host mode to log; before the parts that log there.
    HostViewerRecords records{clock};
    int asleepReads = 0;
    int displayReads = 0;
    RecordingViewerMedia media;
    ScriptedCaptureCircuit scriptedCircuit;
    HostCaptureCircuit* circuit = &scriptedCircuit;
    std::unique_ptr<CaptureServiceClient> captureService;
    std::unique_ptr<HostViewerService> registry;

protected:
    HostViewers& viewerSide() override;
    void hostCreated() override {
        registry->attach(*host);
        media.registry = registry.get();
    }
    // The WebRTC side the registry drives.
    virtual HostViewerMedia& viewerMedia() { return media; }
};

}  // namespace lumaris::app::testing
