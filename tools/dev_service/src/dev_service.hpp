#pragma once

#include "api_areas.hpp"

namespace lumaris::dev_service {

// The local double of the remote service: its REST areas behind one router, every request
// (but the test controls) recorded, scripted faults applied first.
class DevService {
public:
    explicit DevService(DevServiceOptions options);

    HttpResponse handle(const HttpRequest& request);

private:
    DevServiceOptions options_;
    RequestJournal journal_;
    FaultPlan faults_;
    AccountRegistry accounts_;
    Router router_;
};

}  // namespace lumaris::dev_service
