/*
 * Runs host mode with the real viewer registry while a test plays the viewers. viewerSide() builds
 * the registry from the signaling client, controller and clock that the base harness has ready by
 * then, and host mode is constructed over it. A viewer's message goes through the service double
 * to the host's client id, and the host's own messages are found by filtering the double's
 * recorded frames. The recording media notes starts, watchdogs and clean-ups as text instead of
 * making connections.
 */
#include "host_viewer_harness.hpp"

#include <gtest/gtest.h>

#include "await_task.hpp"

namespace lumaris::app::testing {

using namespace std::chrono_literals;

QCoro::Task<> RecordingViewerMedia::ensureWebRtcStarted(QString viewerId, QString sessionId, std::int64_t) {
    calls << QStringLiteral("start %1/%2").arg(viewerId, sessionId);
    co_return;
}

void RecordingViewerMedia::armWebRtcStartupWatchdog(QString viewerId, QString sessionId, std::int64_t) {
    calls << QStringLiteral("watch %1/%2").arg(viewerId, sessionId);
}

QCoro::Task<> RecordingViewerMedia::applyMainAnswer(QJsonObject, std::int64_t) {
    co_return;
}
QCoro::Task<> RecordingViewerMedia::addMainIceCandidate(QJsonObject, std::int64_t) {
    co_return;
}
QCoro::Task<> RecordingViewerMedia::startCompanion(HostCompanionTransport, QString, std::int64_t) {
    co_return;
}
QCoro::Task<> RecordingViewerMedia::applyCompanionAnswer(HostCompanionTransport, QJsonObject, std::int64_t) {
    co_return;
}
QCoro::Task<> RecordingViewerMedia::addCompanionIceCandidate(HostCompanionTransport, QJsonObject, std::int64_t) {
    co_return;
}
QCoro::Task<> RecordingViewerMedia::closeCompanion(HostCompanionTransport, QString) {
    co_return;
}
QCoro::Task<> RecordingViewerMedia::detachedCleanups() {
    co_return;
}
QCoro::Task<> RecordingViewerMedia::handleGameStreamControlRequest(QJsonObject payload, std::int64_t generation) {
    // Awaited here, so the caller resumes after the relayed request has ended.
    if (gameStreamControl) co_await gameStreamControl(std::move(payload), generation);
}

QCoro::Task<> RecordingViewerMedia::webRtcViewerDisconnected(QString viewerId, bool) {
    calls << QStringLiteral("cleanup ") + viewerId;
    // There is no connection to tear down, so the owner is released at once. The registry pointer
    // must be set by then, which hostCreated() does.
    registry->releaseWebRtcOwner(viewerId);
    co_return;
}

HostViewers& HostViewerHarness::viewerSide() {
    captureService = std::make_unique<CaptureServiceClient>(clock);
    // Each display query counts: with asleepReads at 2, reads 1 and 2 answer asleep and read 3
    // answers awake.
    registry = std::make_unique<HostViewerService>(HostViewerServiceParts{
        .signaling = *signaling,
        .gameStream = controller,
        .captureCircuit = *circuit,
        .power = power,
        .displayAsleep = [this]() -> std::optional<bool> { return ++displayReads <= asleepReads; },
        .captureService = *captureService,
        .media = viewerMedia(),
        .clock = clock,
        .records = records,
    });
    return *registry;
}

bool HostViewerHarness::startHosting() {
    if (!HostServiceHarness::startHosting()) return false;
    // True also promises a registered device id, which is waited for separately from the start
    // itself.
    return waitUntil([&] { return signaling->registeredDeviceId().has_value(); });
}

void HostViewerHarness::sendFromViewer(const QString& type, const QJsonObject& payload) {
    // The client id is the double's delivery address; without one the test fails here and nothing
    // is sent.
    ASSERT_TRUE(signaling->clientId().has_value());
    ASSERT_TRUE(service->sendSignaling(*signaling->clientId(), {{"type", type}, {"payload", payload}}));
}

// Reads the record anew and consumes nothing, so a caller that wants just the newest payloads must
// keep its own index.
QList<QJsonObject> HostViewerHarness::sentByHost(const QString& type) {
    QList<QJsonObject> payloads;
    for (const QJsonObject& frame : framesOf(signaling->clientId().value_or(QString()))) {
        if (frame.value(u"type").toString() == type) payloads << frame.value(u"payload").toObject();
    }
    return payloads;
}

bool HostViewerHarness::awaitSentByHost(const QString& type, int count) {
    // Counts from the beginning of the record: to wait for a second offer, ask for 2, not 1.
    return waitUntil([&] { return sentByHost(type).size() >= count; });
}

void HostViewerHarness::advance(std::chrono::milliseconds step) {
    // Rounds up to whole steps: 120 ms moves the clock by 150 ms, and zero does not move it.
    for (std::chrono::milliseconds done{0}; done < step; done += 50ms) {
        clock.advance(50ms);
        drainPostedEvents();
    }
}

QJsonObject HostViewerHarness::connectionRequest(const QString& viewerId, const QString& sessionId,
                                                 bool gameStreamFirst) {
    // One flag sets both fields: a viewer that asks for GameStream first is also authorized for
    // it.
    return {{"viewer_id", viewerId},
            {"viewer_name", QStringLiteral("Viewer ") + viewerId},
            {"session_id", sessionId},
            {"gamestream_first", gameStreamFirst},
            {"gamestream_authorized", gameStreamFirst}};
}

}  // namespace lumaris::app::testing
