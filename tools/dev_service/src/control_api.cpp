/*
 * Gives tests routes to read and clear the request journal and to add or clear scripted faults.
 * The handlers hold references to both objects, which must therefore outlive the router.
 */
#include <QJsonDocument>

#include "api_areas.hpp"

// Test controls under "/_dev/": what the double received, and scripted faults.
namespace lumaris::dev_service {

void registerControlApi(Router& router, RequestJournal& journal, FaultPlan& faults) {
    router.add("GET", QStringLiteral("/_dev/requests"), [&journal](const HttpRequest& request) {
        // Without a `path` parameter this is an empty string, which is handed to the journal as it
        // is.
        const QString path = request.query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded);
        return jsonResponse(200, QJsonObject{{QStringLiteral("requests"), journal.toJson(path)}});
    });
    router.add("DELETE", QStringLiteral("/_dev/requests"), [&journal](const HttpRequest&) {
        journal.clear();
        return HttpResponse{.status = 204};
    });
    router.add("POST", QStringLiteral("/_dev/faults"), [&faults](const HttpRequest& request) {
        // A body that is not a JSON object becomes an empty object here, so it fails for want of a
        // method and gets the 400.
        auto fault = Fault::fromJson(QJsonDocument::fromJson(request.body).object());
        if (!fault) return errorResponse(400, QStringLiteral("A fault needs a method and a path"));
        faults.add(std::move(*fault));
        return HttpResponse{.status = 204};
    });
    router.add("DELETE", QStringLiteral("/_dev/faults"), [&faults](const HttpRequest&) {
        faults.clear();
        return HttpResponse{.status = 204};
    });
}

}  // namespace lumaris::dev_service
