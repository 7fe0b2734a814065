#pragma once

#include <chrono>

#include "account_registry.hpp"
#include "authorization_codes.hpp"
#include "fault_plan.hpp"
#include "request_journal.hpp"
#include "router.hpp"

namespace lumaris::dev_service {

struct DevServiceOptions {
    QString googleClientId = QStringLiteral("dev-service-client-id");
    // The account that every exchanged authorisation code signs in.
    QString signInEmail = QStringLiteral("dev.user@example.com");
    QString signInDisplayName = QStringLiteral("Dev User");
    std::chrono::seconds accessTokenLifetime{3600};
    // The PEM certificate of the HTTPS listener, for clients that must trust it.
    QByteArray certificatePem;
};

class SignalingBroker;

// Each area of the double registers its endpoints; one file per area.
void registerControlApi(Router& router, RequestJournal& journal, FaultPlan& faults);
void registerConfigApi(Router& router, const DevServiceOptions& options);
void registerCrashApi(Router& router);
void registerDiagnosticsApi(Router& router);
void registerAuthApi(Router& router, AccountRegistry& accounts, AuthorizationCodes& codes,
                     const DevServiceOptions& options);
void registerAuthorizationPage(Router& router, AuthorizationCodes& codes);
void registerDevicesApi(Router& router, AccountRegistry& accounts);
void registerAccountControlApi(Router& router, AccountRegistry& accounts, const DevServiceOptions& options);
void registerSignalingControlApi(Router& router, SignalingBroker& broker, const DevServiceOptions& options);

}  // namespace lumaris::dev_service
