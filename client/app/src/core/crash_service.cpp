/*
 * Sends a crash report as a JSON POST to the configured server if the user has agreed. The first
 * consent check loads the settings, and later calls reuse them, so a preference changed afterwards
 * has no effect on this instance. Failures end as log lines rather than as results for the caller.
 */
#include "core/crash_service.hpp"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QSysInfo>

#include <nlohmann/json.hpp>

#include "core/app_version.hpp"
#include "core/http_exchange.hpp"

namespace lumaris::app {

Q_LOGGING_CATEGORY(crashServiceLog, "CrashService")

namespace {

constexpr HttpLimits kReportLimits{.send = std::chrono::seconds(10), .response = std::chrono::seconds(10)};

std::string utf8(const QString& text) {
    return text.toStdString();
}

// An absent value becomes a JSON null, so its key stays in the report.
nlohmann::ordered_json optionalText(const std::optional<QString>& text) {
    return text ? nlohmann::ordered_json(utf8(*text)) : nlohmann::ordered_json(nullptr);
}

}  // namespace

CrashService::CrashService(const PreferenceStore& store, QNetworkAccessManager& network, Clock& clock,
                           ServiceUrlConfig urls)
    : store_(store), network_(network), clock_(clock), urls_(std::move(urls)) {}

bool CrashService::hasConsent() {
    ensureInitialized();
    return consent_;
}

void CrashService::ensureInitialized() {
    if (initialized_) return;
    initialized_ = true;
    const auto storedUrl = readString(store_, QStringLiteral("serverUrl"));
    baseUrl_ = serviceBaseUrl(
        normalizeStoredServerUrl(storedUrl.value_or(std::nullopt), urls_).value_or(urls_.defaultBaseUrl));
    deviceName_ = QSysInfo::machineHostName();
    deviceId_ = readString(store_, QStringLiteral("device_id")).value_or(std::nullopt);
    // A failed read and an unset value both end as false, so without a stored true no report is
    // sent.
    consent_ = readBool(store_, QStringLiteral("crash_report_consent")).value_or(std::nullopt).value_or(false);
    appVersion_ = installedAppVersion();
}

QCoro::Task<> CrashService::reportCrash(QString context, QString errorMessage, std::optional<QString> stackTrace) {
    // Has to come first: besides the consent, it loads the address and device fields used below.
    if (!hasConsent()) co_return;
    const nlohmann::ordered_json report{
        {"device_id", optionalText(deviceId_)},
        {"device_name", utf8(deviceName_)},
        {"platform", "Linux"},
        {"app_version", utf8(appVersion_)},
        {"error_message", utf8(errorMessage)},
        {"stack_trace", optionalText(stackTrace)},
        {"context", utf8(context)},
    };
    QNetworkRequest request{QUrl(baseUrl_ + QStringLiteral("/api/crash/report"))};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // By default dump throws on invalid UTF-8; the replace handler substitutes such bytes, so a
    // damaged error text can still be sent. An indent of -1 keeps the JSON on one line.
    const QByteArray body =
        QByteArray::fromStdString(report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));

    const auto response = co_await exchangeHttp(network_, clock_, request, "POST", body, kReportLimits);
    if (!response) {
        qCWarning(crashServiceLog).noquote() << QStringLiteral("Failed to submit crash report: ") + response.error();
    } else if (!response->isSuccess()) {
        qCWarning(crashServiceLog).noquote()
            << QStringLiteral("Failed to submit crash report: HTTP status %1").arg(response->status);
    } else if (response->status == 200) {
        // A body that is no JSON object gives an empty object and so an empty id in the log. Going
        // through QVariant accepts a report_id that is a string or a number.
        const QJsonObject answer = QJsonDocument::fromJson(response->body).object();
        qCInfo(crashServiceLog).noquote()
            << QStringLiteral("Crash report submitted: ") + answer.value(u"report_id").toVariant().toString();
    }
}

}  // namespace lumaris::app
