/*
 * Finds out whether the download site names a newer release than the installed one. The check
 * validates the installed version and build first, so a malformed identity costs no request, then
 * fetches the JSON manifest and compares both versions number by number. Each failure ends in an
 * empty result rather than an exception.
 */
#include "core/update_check.hpp"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStringList>

#include "core/http_exchange.hpp"

namespace lumaris::app {

Q_LOGGING_CATEGORY(updateServiceLog, "UpdateService")

namespace {

constexpr HttpLimits kManifestLimits{std::chrono::seconds(8), std::chrono::seconds(8)};

// Removes all trailing slashes, because the callers append paths that start with one.
QString trimmedSite(const QString& siteUrl) {
    QString site = siteUrl;
    while (site.endsWith(u'/')) site.chop(1);
    return site;
}

// "1.4.2+17" becomes 1, 4, 2, 17. A part too large for 64 bits fails the conversion and counts 0,
// like an empty one.
QList<qint64> versionParts(const QString& version) {
    static const QRegularExpression separators(QStringLiteral("[.+]"));
    static const QRegularExpression notDigits(QStringLiteral("[^0-9]"));
    QList<qint64> parts;
    for (QString part : version.split(separators)) {
        part.remove(notDigits);
        bool ok = false;
        const qint64 number = part.toLongLong(&ok);
        parts << (ok ? number : 0);
    }
    return parts;
}

}  // namespace

QString message(UpdateCheckError error) {
    switch (error) {
        case UpdateCheckError::InvalidInstalledRelease:
            return QStringLiteral("invalid installed release identity");
    }
    return {};
}

QString defaultDownloadSiteUrl() {
    return QStringLiteral(LUMARIS_DOWNLOAD_SITE_URL);
}

QString updateManifestUrl(const QString& siteUrl) {
    return trimmedSite(siteUrl) + QStringLiteral("/api/download/windows.manifest.json");
}

QString downloadPageUrl(const QString& siteUrl) {
    return trimmedSite(siteUrl) + QStringLiteral("/api/down");
}

std::expected<QString, UpdateCheckError> installedUpdateVersion(const QString& version, const QString& buildNumber) {
    static const QRegularExpression versionPattern(QStringLiteral("^\\d+\\.\\d+\\.\\d+$"));
    static const QRegularExpression buildPattern(QStringLiteral("^[1-9]\\d*$"));
    // "1.4.2" with build "17" passes; "1.4", build "0" and build "017" are refused.
    if (!versionPattern.match(version).hasMatch() || !buildPattern.match(buildNumber).hasMatch())
        return std::unexpected(UpdateCheckError::InvalidInstalledRelease);
    return version + u'.' + buildNumber;
}

int compareVersions(const QString& a, const QString& b) {
    const QList<qint64> left = versionParts(a);
    const QList<qint64> right = versionParts(b);
    for (qsizetype i = 0; i < std::max(left.size(), right.size()); ++i) {
        const qint64 x = i < left.size() ? left[i] : 0;
        const qint64 y = i < right.size() ? right[i] : 0;
        if (x != y) return x > y ? 1 : -1;
    }
    return 0;
}

// `source` is taken by value so that its strings live in the coroutine frame across the wait; the
// network manager and the clock are only referenced.
QCoro::Task<std::optional<AppUpdateInfo>> checkForAppUpdate(QNetworkAccessManager& network, Clock& clock,
                                                            UpdateCheckSource source) {
    const auto installed = installedUpdateVersion(source.version, source.buildNumber);
    if (!installed) {
        qCDebug(updateServiceLog).noquote() << "Update check failed:" << message(installed.error());
        co_return std::nullopt;
    }
    const QNetworkRequest request(QUrl(updateManifestUrl(source.siteUrl)));
    const auto response = co_await exchangeHttp(network, clock, request, "GET", QByteArray(), kManifestLimits);
    if (!response || !response->isSuccess()) {
        qCDebug(updateServiceLog).noquote()
            << "Update check failed:" << (response ? QString::number(response->status) : response.error());
        co_return std::nullopt;
    }
    const QJsonDocument manifest = QJsonDocument::fromJson(response->body);
    const QJsonValue latest = manifest.object().value(QStringLiteral("version"));
    // Broken JSON parses to a null document, so this one test covers it together with a non-object
    // body and a missing, non-string or empty version.
    if (!manifest.isObject() || !latest.isString() || latest.toString().isEmpty()) co_return std::nullopt;
    co_return AppUpdateInfo{
        .installedVersion = *installed,
        .latestVersion = latest.toString(),
        .updateAvailable = compareVersions(latest.toString(), *installed) > 0,
    };
}

bool UpdateOffers::offerOnce(const QString& latestVersion) {
    if (offered_.contains(latestVersion)) return false;
    offered_.insert(latestVersion);
    return true;
}

}  // namespace lumaris::app
