#pragma once

#include "fault_plan.hpp"
#include "request_journal.hpp"
#include "router.hpp"

namespace lumaris::dev_service {

struct DevServiceOptions {
    QString googleClientId = QStringLiteral("dev-service-client-id");
};

// Each area of the double registers its endpoints; one file per area.
void registerControlApi(Router& router, RequestJournal& journal, FaultPlan& faults);
void registerConfigApi(Router& router, const DevServiceOptions& options);
void registerCrashApi(Router& router);
void registerDiagnosticsApi(Router& router);

}  // namespace lumaris::dev_service
