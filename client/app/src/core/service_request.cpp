/*
 * Sends one JSON call to the service and decides which addresses may receive credentials.
 * sendServiceCall joins base URL and path, then consults mayCarryBearerToken for two cases: a
 * credential body that may not travel ends the call with an error, while a token that may not
 * travel is left out and the request still goes. The remaining helpers write a JSON body and read
 * the message from a reply.
 */
#include "core/service_request.hpp"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>

#include <nlohmann/json.hpp>

#include "core/service_urls.hpp"

namespace lumaris::app {

QCoro::Task<std::expected<HttpResponse, QString>> sendServiceCall(QNetworkAccessManager& network, Clock& clock,
                                                                  QString baseUrl, std::optional<QString> bearerToken,
                                                                  ServiceCall call) {
    const QUrl url(serviceBaseUrl(baseUrl) + call.path);
    if (call.bodyHoldsCredentials && !mayCarryBearerToken(url)) {
        co_return std::unexpected(QStringLiteral("Refusing to send credentials over an unencrypted connection"));
    }
    QNetworkRequest request(url);
    if (!call.body.isEmpty()) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    }
    if (bearerToken && !bearerToken->isEmpty() && mayCarryBearerToken(url)) {
        request.setRawHeader("Authorization", "Bearer " + bearerToken->toUtf8());
    }
    co_return co_await exchangeHttp(network, clock, request, call.verb, call.body, call.limits);
}

bool mayCarryBearerToken(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    if (scheme == u"https" || scheme == u"wss") return true;
    if (scheme != u"http" && scheme != u"ws") return false;
    // QUrl returns an IPv6 host without its brackets, the form that QHostAddress can parse.
    return isLoopbackHost(url.host());
}

bool isLoopbackHost(const QString& host) {
    // A host name other than localhost does not parse as an address and so counts as not loopback;
    // no DNS lookup is made.
    return host.compare(u"localhost", Qt::CaseInsensitive) == 0 || QHostAddress(host).isLoopback();
}

QByteArray jsonObjectBody(std::initializer_list<std::pair<const char*, QString>> fields) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (const auto& [name, value] : fields) json[name] = value.toStdString();
    // With the replace handler, invalid UTF-8 becomes a replacement character instead of making
    // dump throw.
    return QByteArray::fromStdString(json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<QString> serviceMessage(const QByteArray& body) {
    // Malformed JSON or a non-object gives an empty object here, so the lookup yields no string
    // and the result is nullopt.
    const QJsonValue message = QJsonDocument::fromJson(body).object().value(u"message");
    if (!message.isString()) return std::nullopt;
    return message.toString();
}

}  // namespace lumaris::app
