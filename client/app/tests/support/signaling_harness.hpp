#pragma once

#include <QSslConfiguration>

#include <memory>

#include "auth_harness.hpp"
#include "signaling/signaling_service.hpp"

namespace lumaris::app::testing {

// The signaling client as the application composes it, signed in at the service double: over
// plain WebSocket, or over TLS trusting the certificate that the double made.
class SignalingHarness : public AuthHarness {
public:
    // Starts the double and signs in; false (and a test failure) when that did not work.
    bool start();

    // A client of the double (`tls`: over wss), on the harness's store unless given another.
    std::unique_ptr<SignalingService> makeService(bool tls = false, PreferenceStore* identityStore = nullptr,
                                                  SignalingServiceOptions options = {});
    // Connects within 10 s; false (and a test failure) otherwise.
    bool connect(SignalingService& service);
    // Registers as viewer and waits until the service has committed the registration.
    bool registerViewer(SignalingService& service, const QString& deviceName = QStringLiteral("viewer-device"));

    // The frames that one client sent, decoded, from the double's record.
    QList<QJsonObject> framesOf(const QString& clientId);

    // The frames the double received from the only connected client, once it has at least `count`.
    QStringList waitForFrames(int count);

    QSslConfiguration trustingDouble();

    // Logged lines (see AuthHarness::logLines) of the signaling client only.
    QStringList signalingLog();
};

}  // namespace lumaris::app::testing
