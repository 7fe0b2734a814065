/*
 * Packs the collected log files into one JSON body, posts it with a bearer token and records the
 * outcome through the same logger. uploadDiagnostics gathers the files and builds the body before
 * it awaits the exchange, so the outcome line is not part of what was sent. A failed exchange, a
 * rejected status and a standard exception each end in an error record.
 */
#include <QNetworkAccessManager>
#include <QSysInfo>

#include <nlohmann/json.hpp>

#include "core/http_exchange.hpp"
#include "core/log_service.hpp"

namespace lumaris::app {
namespace {

constexpr HttpLimits kUploadLimits{.send = std::chrono::seconds(15), .response = std::chrono::seconds(30)};

QByteArray uploadBody(const QString& requestId, const std::vector<DiagnosticLogFile>& files) {
    nlohmann::ordered_json records = nlohmann::ordered_json::array();
    for (const DiagnosticLogFile& file : files) {
        // The nested braces make an object: nlohmann reads a list made up of two-element lists
        // that start with a string as keys and values.
        records.push_back({{"name", file.name.toStdString()}, {"content", file.content.toStdString()}});
    }
    const nlohmann::ordered_json body{{"request_id", requestId.toStdString()},
                                      {"device_name", QSysInfo::machineHostName().toStdString()},
                                      {"files", std::move(records)}};
    // The replace handler substitutes U+FFFD for invalid UTF-8. The default handler throws, so one
    // bad byte in a log would cost the whole upload.
    return QByteArray::fromStdString(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

// The strings are held by value in the coroutine frame, so requestId can still be read after the
// await.
QCoro::Task<> LogService::uploadDiagnostics(QString uploadUrl, QString uploadToken, QString requestId) {
    const QString tag = QStringLiteral("LogService");
    try {
        const QByteArray body = uploadBody(requestId, collectDiagnosticLogs());
        QNetworkRequest request{QUrl(uploadUrl)};
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json; charset=utf-8"));
        request.setRawHeader("authorization", "Bearer " + uploadToken.toUtf8());

        // A client of its own, closed with whatever connection it still holds when the upload ends.
        // This coroutine resumes inside the reply's signal, so the client goes once that has returned.
        const std::unique_ptr<QNetworkAccessManager, DeleteLater> network(new QNetworkAccessManager);
        const auto response = co_await exchangeHttp(*network, clock_, request, "POST", body, kUploadLimits);
        if (!response) {
            error(tag, QStringLiteral("Diagnostic log upload failed: ") + response.error());
        } else if (!response->isSuccess()) {
            error(tag, QStringLiteral("Diagnostic log upload failed: Log upload rejected (%1)").arg(response->status));
        } else {
            info(tag, QStringLiteral("Diagnostic logs uploaded: ") + requestId);
        }
    } catch (const std::exception& failure) {
        error(tag, QStringLiteral("Diagnostic log upload failed: ") + QString::fromUtf8(failure.what()));
    }
}

}  // namespace lumaris::app
