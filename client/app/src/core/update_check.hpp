#pragma once

#include <QCoroTask>
#include <QLoggingCategory>
#include <QSet>
#include <QString>

#include <expected>
#include <optional>

#include "core/clock.hpp"

class QNetworkAccessManager;

namespace lumaris::app {

// The named logger of the update check.
Q_DECLARE_LOGGING_CATEGORY(updateServiceLog)

struct AppUpdateInfo {
    // Version and build number joined by ".", e.g. 1.4.2.17.
    QString installedVersion;
    QString latestVersion;
    bool updateAvailable = false;

    bool operator==(const AppUpdateInfo&) const = default;
};

enum class UpdateCheckError { InvalidInstalledRelease };

// "invalid installed release identity".
QString message(UpdateCheckError error);

// The download site this build points at, and its manifest and download page.
QString defaultDownloadSiteUrl();
QString updateManifestUrl(const QString& siteUrl);
QString downloadPageUrl(const QString& siteUrl);

// "<major>.<minor>.<patch>.<build>"; the version must be three numbers and the build a positive
// number without leading zeros.
std::expected<QString, UpdateCheckError> installedUpdateVersion(const QString& version, const QString& buildNumber);

// Positive when `a` is newer, 0 when equal, negative when older. Parts are split at "." and "+",
// stripped of everything but digits; a missing or empty part counts 0.
int compareVersions(const QString& a, const QString& b);

struct UpdateCheckSource {
    QString siteUrl;
    QString version;
    QString buildNumber;
};

// The installed release and what the download site's manifest names as the latest; nothing when
// the check failed or the manifest names no version. Never throws. The parts must outlive it.
QCoro::Task<std::optional<AppUpdateInfo>> checkForAppUpdate(QNetworkAccessManager& network, Clock& clock,
                                                            UpdateCheckSource source);

// Remembers the versions already offered in this process, so that each is offered once.
class UpdateOffers {
public:
    // True the first time `latestVersion` is asked about.
    bool offerOnce(const QString& latestVersion);

private:
    QSet<QString> offered_;
};

}  // namespace lumaris::app
