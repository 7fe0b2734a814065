#pragma once

#include <QString>

#include <optional>

namespace lumaris::app {

enum class ConnectionTransportPolicy { Auto, GameStreamOnly, WebRtcOnly };

// "ConnectionTransportPolicy.auto" and its siblings.
QString toString(ConnectionTransportPolicy policy);

// The OAuth client identifier that sign-in uses until the service has named one.
QString defaultGoogleClientId();

// The identity provider's authorisation host this build was made with.
QString defaultAuthorizationHost();

// The user's persisted configuration. Each field is stored under its own name.
struct AppSettings {
    QString serverUrl;
    QString videoQuality = QStringLiteral("auto");
    int bitrate = 10000;  // kbit/s
    bool useHardwareEncoding = true;
    bool mouseAcceleration = true;
    bool clipboardSync = true;
    bool keepScreenAwakeWhileConnected = true;
    std::optional<QString> devicePin;
    bool alwaysOnEnabled = true;
    bool startInTrayOnLogin = true;
    bool autoLogin = false;
    QString streamResolution = QStringLiteral("Native");
    int streamFps = 60;
    QString preferredCodec = QStringLiteral("auto");
    bool gameStreamEnabled = true;
    std::optional<QString> gameStreamServerName;
    QString connectionMode = QStringLiteral("auto");
    QString googleClientId = defaultGoogleClientId();
    // Host (and port) of the identity provider's authorisation page.
    QString authorizationHost = defaultAuthorizationHost();

    // The defaults, with the service at `serverUrl`.
    static AppSettings defaults(const QString& serverUrl);

    ConnectionTransportPolicy transportPolicy() const;

    bool operator==(const AppSettings&) const = default;
};

}  // namespace lumaris::app
