#include <QJsonDocument>

#include "api_areas.hpp"

// Diagnostic log uploads, requested from applications over signaling; the upload carries the
// bearer token that came with the request.
namespace lumaris::dev_service {

void registerDiagnosticsApi(Router& router) {
    router.add("POST", QStringLiteral("/api/diagnostics/upload"), [](const HttpRequest& request) {
        const QByteArray authorization = request.header("authorization");
        if (!authorization.startsWith("Bearer ") || authorization.size() <= 7) {
            return errorResponse(401, QStringLiteral("Missing upload token"));
        }
        const QJsonDocument upload = QJsonDocument::fromJson(request.body);
        if (!upload.isObject() || !upload.object().value(u"files").isArray()) {
            return errorResponse(400, QStringLiteral("An upload needs files"));
        }
        return jsonResponse(
            200, QJsonObject{{QStringLiteral("received"), upload.object().value(u"files").toArray().size()}});
    });
}

}  // namespace lumaris::dev_service
