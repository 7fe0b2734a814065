/*
 * Registers the route that tells clients their Google client id, copied from the options at
 * registration, so later changes don't show.
 */
#include "api_areas.hpp"

// The public client configuration.
namespace lumaris::dev_service {

void registerConfigApi(Router& router, const DevServiceOptions& options) {
    router.add("GET", QStringLiteral("/api/config"), [clientId = options.googleClientId](const HttpRequest&) {
        return jsonResponse(200, QJsonObject{{QStringLiteral("google_client_id"), clientId}});
    });
}

}  // namespace lumaris::dev_service
