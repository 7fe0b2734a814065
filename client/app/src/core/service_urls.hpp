#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace lumaris::app {

// Where the service lives: the default base URL and the addresses it used to have.
struct ServiceUrlConfig {
    QString defaultBaseUrl;
    // Full base URLs (scheme and host, no path or trailing slash), compared in lower case.
    QStringList retiredBaseUrls;
};

// The configuration this build was made with.
ServiceUrlConfig buildServiceUrlConfig();

// A stored service URL as the application uses it: nothing for an absent or blank value, the
// default URL in place of a retired address, otherwise the stored text exactly as it is.
std::optional<QString> normalizeStoredServerUrl(const std::optional<QString>& stored, const ServiceUrlConfig& config);

// The service URL as every request and the signaling socket build on it: without surrounding white
// space or trailing "/", so that each path joins it with exactly one "/".
QString serviceBaseUrl(const QString& serverUrl);

}  // namespace lumaris::app
