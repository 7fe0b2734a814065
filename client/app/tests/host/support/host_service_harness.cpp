#include "host_service_harness.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <expected>

#include "await_task.hpp"
#include "host/host_ipv4_addresses.hpp"

namespace lumaris::app::testing {

using namespace std::chrono_literals;

namespace {

// The machine's IPv4 addresses with the LAN address the scripted host advertises: host mode then
// finds the scripted endpoint on this host whatever addresses the machine has.
std::expected<Ipv4AddressSet, QString> addressesWithScriptedLanIp() {
    auto addresses = systemHostIpv4Addresses();
    if (addresses)
        addresses->insert(
            QString::fromStdString(*ScriptedGameStreamHost::validEndpoint().find("local_ip")->asString()));
    return addresses;
}

}  // namespace

QCoro::Task<> FakeHostViewers::handleSignalingMessage(SignalingMessage message, std::int64_t) {
    messageTypes << message.type;
    co_return;
}

QCoro::Task<> FakeHostViewers::retireExactAcceptedSession(ViewerSignalingKey key, QString reason) {
    gameStream.removeAll(key);
    retired.append({std::move(key), std::move(reason)});
    co_return;
}

QCoro::Task<> FakeHostViewers::departWebRtcViewer() {
    steps << QStringLiteral("departWebRtcViewer");
    co_return;
}

QCoro::Task<> FakeHostViewers::disconnectAllViewers() {
    steps << QStringLiteral("disconnectAllViewers");
    gameStream.clear();
    co_return;
}

QCoro::Task<> FakeHostViewers::detachedWebRtcCleanups() {
    steps << QStringLiteral("detachedWebRtcCleanups");
    co_return;
}

bool HostServiceHarness::start(bool tls) {
    if (!SignalingHarness::start()) return false;
    gameStream = std::make_unique<ScriptedGameStreamHost>(messenger.hostSide(), clock);
    useSignalingServer(tls ? service->tlsBaseUrl() : service->baseUrl());
    return true;
}

void HostServiceHarness::useSignalingServer(const QString& serverUrl) {
    host.reset();
    SignalingServiceOptions options;
    if (serverUrl.startsWith(u"https://")) options.sslConfiguration = trustingDouble();
    signaling = std::make_unique<SignalingService>(serverUrl, *auth, *notifier, *store, log, clock, options);
    controller = gameStreamHostControllerForOperatingSystem(messenger.appSide(), clock);
    host = std::make_unique<HostService>(HostServiceParts{
        .signaling = *signaling,
        .gameStream = controller,
        .power = power,
        .native = native,
        .viewers = viewerSide(),
        .clock = clock,
        .hostName = QStringLiteral("Studio Mac"),
        .ipv4Addresses = addressesWithScriptedLanIp,
    });
    hostCreated();
}

void HostServiceHarness::replaceGameStreamHost() {
    // The old host's handler goes first: the channel has one handler.
    gameStream.reset();
    gameStream = std::make_unique<ScriptedGameStreamHost>(messenger.hostSide(), clock);
}

bool HostServiceHarness::startHosting() {
    const auto started = waitWithin(host->startHosting(HostMode::Local), 30s);
    return started.value_or(false);
}

void HostServiceHarness::stopHosting() {
    EXPECT_TRUE(waitWithin(host->stopHosting(), 30s)) << "the stop did not end";
}

QList<QJsonObject> HostServiceHarness::registrations() {
    QList<QJsonObject> payloads;
    for (const QJsonObject& frame : framesOf({})) {
        if (frame.value(u"type").toString() == u"RegisterHost") payloads << frame.value(u"payload").toObject();
    }
    return payloads;
}

bool HostServiceHarness::awaitRegistrations(int count) {
    // The reconnect waits 1, 2, 4... s of the driven clock; a second at a time is never enough
    // to run out the connect's own limits.
    for (int second = 0; second < 30; ++second) {
        if (waitUntil([&] { return registrations().size() >= count; }, 500ms)) return true;
        clock.advance(1s);
        drainPostedEvents();
    }
    ADD_FAILURE() << "only " << registrations().size() << " of " << count << " registrations arrived";
    return false;
}

void HostServiceHarness::tick() {
    clock.advance(HostService::kMonitorPeriod);
    drainPostedEvents();
}

void HostServiceHarness::drainPostedEvents() {
    // A command to the scripted host and its answer each cross the loop once; what the answer
    // sets off may post once more.
    for (int pass = 0; pass < 3; ++pass) {
        bool reached = false;
        QMetaObject::invokeMethod(
            qApp, [&reached] { reached = true; }, Qt::QueuedConnection);
        waitUntil([&] { return reached; });
    }
}

QStringList HostServiceHarness::hostLog() {
    return logLines().filter(QStringLiteral("] [HostService] "));
}

}  // namespace lumaris::app::testing
