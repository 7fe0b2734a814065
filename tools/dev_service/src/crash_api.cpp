/*
 * Registers the crash report route, which checks that the body is an object with a text
 * error_message and answers with a numbered id.
 */
#include <QJsonDocument>

#include <memory>

#include "api_areas.hpp"

// Crash reports from applications: accepted without authorisation, answered with a report id.
namespace lumaris::dev_service {

void registerCrashApi(Router& router) {
    // Shared so that copies of the handler count together. The first accepted report gets
    // "crash-1"; a refused one uses up no number.
    auto reportCount = std::make_shared<int>(0);
    router.add("POST", QStringLiteral("/api/crash/report"), [reportCount](const HttpRequest& request) {
        const QJsonDocument report = QJsonDocument::fromJson(request.body);
        if (!report.isObject() || !report.object().value(u"error_message").isString()) {
            return errorResponse(400, QStringLiteral("A crash report needs an error_message"));
        }
        return jsonResponse(200,
                            QJsonObject{{QStringLiteral("report_id"), QStringLiteral("crash-%1").arg(++*reportCount)}});
    });
}

}  // namespace lumaris::dev_service
