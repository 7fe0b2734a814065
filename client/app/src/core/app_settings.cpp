/*
 * Supplies the build's default strings and turns the free-text connection mode into a transport
 * policy.
 */
#include "core/app_settings.hpp"

namespace lumaris::app {

QString toString(ConnectionTransportPolicy policy) {
    switch (policy) {
        case ConnectionTransportPolicy::Auto:
            return QStringLiteral("ConnectionTransportPolicy.auto");
        case ConnectionTransportPolicy::GameStreamOnly:
            return QStringLiteral("ConnectionTransportPolicy.gameStreamOnly");
        case ConnectionTransportPolicy::WebRtcOnly:
            return QStringLiteral("ConnectionTransportPolicy.webrtcOnly");
    }
    // Reached only by a value outside the three enumerators, and gives a null string.
    return {};
}

QString defaultGoogleClientId() {
    return QStringLiteral(LUMARIS_DEFAULT_GOOGLE_CLIENT_ID);
}

QString defaultAuthorizationHost() {
    return QStringLiteral(LUMARIS_OAUTH_AUTHORIZATION_HOST);
}

AppSettings AppSettings::defaults(const QString& serverUrl) {
    AppSettings settings;
    settings.serverUrl = serverUrl;
    return settings;
}

ConnectionTransportPolicy AppSettings::transportPolicy() const {
    // The switch outranks the mode: with it off, even a connectionMode of "gamestream" gives
    // WebRtcOnly.
    if (!gameStreamEnabled) return ConnectionTransportPolicy::WebRtcOnly;
    if (connectionMode == u"gamestream") return ConnectionTransportPolicy::GameStreamOnly;
    if (connectionMode == u"webrtc") return ConnectionTransportPolicy::WebRtcOnly;
    // Any other text ends here, "auto" as well as "WebRTC", since the comparisons are
    // case-sensitive.
    return ConnectionTransportPolicy::Auto;
}

}  // namespace lumaris::app
