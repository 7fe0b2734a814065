#pragma once

#include <QJsonObject>
#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <optional>

namespace lumaris::app {

// The host's two companion WebRTC connections beside a viewer's main one.
enum class HostCompanionTransport { File, Data };

// What the viewer registry hands on to the host's WebRTC transport and to the GameStream control
// relay: it decides who may speak, they act. None of the operations throws for a refusal; each
// re-checks the lifecycle generation after its waits. UI thread.
class HostViewerMedia {
public:
    virtual ~HostViewerMedia() = default;

    virtual bool hasMainPeerConnection() const = 0;
    virtual bool isPeerConnected() const = 0;
    virtual std::optional<QString> companionOwner(HostCompanionTransport transport) const = 0;
    // A WebRTC clean-up is running, or one outlived its limit: no new capture may start.
    virtual bool cleanupBlocksCapture() const = 0;
    // A WebRTC clean-up outlived its limit; the host status shows it until it ends.
    virtual bool cleanupStalled() const = 0;

    // Captures the screen, creates the peer connection and sends the offer.
    virtual QCoro::Task<> ensureWebRtcStarted(QString viewerId, QString sessionId, std::int64_t generation) = 0;
    virtual void armWebRtcStartupWatchdog(QString viewerId, QString sessionId, std::int64_t generation) = 0;
    virtual void cancelSessionWatchdog() = 0;
    // The WebRTC monitor of a viewer that falls back from GameStream.
    virtual void adoptMonitor(int monitorIndex) = 0;

    // Messages of the viewer that owns the connection they name.
    virtual QCoro::Task<> applyMainAnswer(QJsonObject payload, std::int64_t generation) = 0;
    virtual QCoro::Task<> addMainIceCandidate(QJsonObject payload, std::int64_t generation) = 0;
    virtual QCoro::Task<> startCompanion(HostCompanionTransport transport, QString viewerId,
                                         std::int64_t generation) = 0;
    virtual QCoro::Task<> applyCompanionAnswer(HostCompanionTransport transport, QJsonObject payload,
                                               std::int64_t generation) = 0;
    virtual QCoro::Task<> addCompanionIceCandidate(HostCompanionTransport transport, QJsonObject payload,
                                                   std::int64_t generation) = 0;
    virtual QCoro::Task<> closeCompanion(HostCompanionTransport transport, QString viewerId) = 0;

    // The WebRTC clean-up of the transport's owner; it detaches the owner from the registry
    // (`HostViewerService::releaseWebRtcOwner`) before its first wait.
    virtual QCoro::Task<> webRtcViewerDisconnected(QString viewerId, bool refreshHostState) = 0;
    // Completes once no detached WebRTC clean-up is left.
    virtual QCoro::Task<> detachedCleanups() = 0;

    virtual QCoro::Task<> handleGameStreamControlRequest(QJsonObject payload, std::int64_t generation) = 0;
};

}  // namespace lumaris::app
