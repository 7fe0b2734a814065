/*
 * Derives the WebSocket address from the service's base URL and computes the pause before a
 * reconnect. The address with a token is built on the display form, which adds none.
 */
#include "signaling/signaling_socket_url.hpp"

#include <algorithm>

#include "core/service_request.hpp"

namespace lumaris::app {

QString signalingSocketDisplayUrl(const QString& serverUrl) {
    QString url = serverUrl;
    if (url.startsWith(u"https://")) {
        url.replace(0, 8, QStringLiteral("wss://"));
    } else if (url.startsWith(u"http://")) {
        url.replace(0, 7, QStringLiteral("ws://"));
    }
    return url + QStringLiteral("/ws");
}

std::optional<QUrl> signalingSocketUrl(const QString& serverUrl, const std::optional<QString>& accessToken) {
    QByteArray encoded = signalingSocketDisplayUrl(serverUrl).toUtf8();
    if (accessToken && !accessToken->isEmpty()) {
        // Tested before the token is appended; a refusal gives no address rather than one without
        // the token.
        if (!mayCarryBearerToken(QUrl(QString::fromUtf8(encoded)))) return std::nullopt;
        // Encoding keeps reserved characters from changing the query: "a+b" becomes "a%2Bb".
        encoded += "?token=" + QUrl::toPercentEncoding(*accessToken);
    }
    return QUrl::fromEncoded(encoded);
}

bool isTlsProtectedSignalingUrl(const QString& serverUrl) {
    return serverUrl.startsWith(u"https://") || serverUrl.startsWith(u"wss://");
}

std::chrono::seconds signalingReconnectDelay(int attempt) {
    // Capping the exponent keeps the shift in range. Attempt 5 gives 32, cut to 30 seconds; a
    // negative attempt gives 1.
    const int exponent = std::clamp(attempt, 0, 30);
    const long long seconds = 1LL << exponent;
    return std::chrono::seconds(std::clamp(seconds, 1LL, 30LL));
}

}  // namespace lumaris::app
