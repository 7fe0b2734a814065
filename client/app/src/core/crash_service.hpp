#pragma once

#include <QLoggingCategory>
#include <QString>

#include <QCoroTask>

#include <optional>

#include "core/clock.hpp"
#include "core/preference_store.hpp"
#include "core/service_urls.hpp"

class QNetworkAccessManager;

namespace lumaris::app {

// The named logger of crash reporting.
Q_DECLARE_LOGGING_CATEGORY(crashServiceLog)

// Posts crash reports to the service, only when the user has consented (`crash_report_consent`
// in the preference store). What it needs from the store is read once, on first use. Its own
// messages go to the "CrashService" logging category.
class CrashService {
public:
    CrashService(const PreferenceStore& store, QNetworkAccessManager& network, Clock& clock, ServiceUrlConfig urls);

    bool hasConsent();

    // Posts one report when there is consent; every outcome is logged, nothing is thrown.
    QCoro::Task<> reportCrash(QString context, QString errorMessage, std::optional<QString> stackTrace);

private:
    void ensureInitialized();

    const PreferenceStore& store_;
    QNetworkAccessManager& network_;
    Clock& clock_;
    const ServiceUrlConfig urls_;
    bool initialized_ = false;
    QString baseUrl_;
    std::optional<QString> deviceId_;
    QString deviceName_;
    QString appVersion_ = QStringLiteral("unknown");
    bool consent_ = false;
};

}  // namespace lumaris::app
