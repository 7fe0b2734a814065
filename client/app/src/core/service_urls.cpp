/*
 * Builds the service URL configuration from build-time macros and tidies URLs before they are
 * compared or joined with a path.
 */
#include "core/service_urls.hpp"

namespace lumaris::app {

ServiceUrlConfig buildServiceUrlConfig() {
    ServiceUrlConfig config{.defaultBaseUrl = QStringLiteral(LUMARIS_DEFAULT_SERVER_URL)};
    for (const QString& host : QStringLiteral(LUMARIS_RETIRED_SERVER_HOSTS).split(u',', Qt::SkipEmptyParts)) {
        // Both schemes are listed because whole URLs are compared: an http entry alone would not
        // match a stored https address.
        config.retiredBaseUrls << QStringLiteral("http://") + host.trimmed()
                               << QStringLiteral("https://") + host.trimmed();
    }
    return config;
}

std::optional<QString> normalizeStoredServerUrl(const std::optional<QString>& stored, const ServiceUrlConfig& config) {
    if (!stored) return std::nullopt;
    QString key = stored->trimmed();
    if (key.isEmpty()) return std::nullopt;
    key = key.toLower();
    while (key.endsWith(u'/')) key.chop(1);
    // The trimmed, lower-case key serves only this comparison; any other address is returned as
    // stored.
    if (config.retiredBaseUrls.contains(key, Qt::CaseInsensitive)) return config.defaultBaseUrl;
    return stored;
}

QString serviceBaseUrl(const QString& serverUrl) {
    QString base = serverUrl.trimmed();
    while (base.endsWith(u'/')) base.chop(1);
    return base;
}

}  // namespace lumaris::app
