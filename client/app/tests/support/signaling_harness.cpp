/*
 * Builds signaling clients against the local service double, brings them to a connected or
 * registered state, and reads back what they sent and logged. A test calls start() first, since
 * the clients use the signed-in session, then makeService(), connect() and registerViewer() in
 * that order.
 */
#include "signaling_harness.hpp"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include "await_task.hpp"

namespace lumaris::app::testing {

bool SignalingHarness::start() {
    if (!AuthHarness::start()) return false;
    signInDirectly();
    return true;
}

QSslConfiguration SignalingHarness::trustingDouble() {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates({service->certificate()});
    return configuration;
}

std::unique_ptr<SignalingService> SignalingHarness::makeService(bool tls, PreferenceStore* identityStore,
                                                                SignalingServiceOptions options) {
    // Replaces any TLS configuration that the caller put in `options`.
    if (tls) options.sslConfiguration = trustingDouble();
    return std::make_unique<SignalingService>(tls ? service->tlsBaseUrl() : service->baseUrl(), *auth, *notifier,
                                              identityStore != nullptr ? *identityStore : *store, log, clock,
                                              std::move(options));
}

bool SignalingHarness::connect(SignalingService& signaling) {
    // The result has two layers: empty when the wait ran out, otherwise the client's own outcome
    // with its error.
    const auto connected = waitWithin(signaling.connect());
    if (!connected || !*connected) {
        ADD_FAILURE() << "signaling did not connect: "
                      << (connected ? connected->error().message.toStdString() : std::string("time-out"));
        return false;
    }
    return true;
}

bool SignalingHarness::registerViewer(SignalingService& signaling, const QString& deviceName) {
    if (const auto registered = signaling.registerViewer(deviceName); !registered) {
        ADD_FAILURE() << registered.error().message.toStdString();
        return false;
    }
    // A time-out here returns false without adding a test failure, so callers must check the
    // result.
    return waitUntil([&] { return signaling.clientId().has_value(); });
}

QList<QJsonObject> SignalingHarness::framesOf(const QString& clientId) {
    QList<QJsonObject> frames;
    for (const QString& text : service->signalingFrames(clientId)) {
        // Text that is not a JSON object becomes an empty object, so positions still match the
        // record.
        frames << QJsonDocument::fromJson(text.toUtf8()).object();
    }
    return frames;
}

QStringList SignalingHarness::waitForFrames(int count) {
    QStringList frames;
    // Each poll overwrites `frames`; after a time-out the caller gets the last, shorter list and
    // must check its size.
    waitUntil([&] { return (frames = service->signalingFrames()).size() >= count; });
    return frames;
}

QStringList SignalingHarness::signalingLog() {
    return logLines().filter(QStringLiteral("] [SignalingService] "));
}

}  // namespace lumaris::app::testing
