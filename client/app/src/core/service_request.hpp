#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <expected>
#include <initializer_list>
#include <optional>
#include <utility>

#include "core/clock.hpp"
#include "core/http_exchange.hpp"

class QNetworkAccessManager;

namespace lumaris::app {

// One call of the service's REST API.
struct ServiceCall {
    QByteArray verb;
    QString path;     // percent-encoded where it carries values
    QByteArray body;  // JSON; empty: no body
    HttpLimits limits;
    // The body holds a token or an authorisation code, so it goes only where a bearer token may.
    bool bodyHoldsCredentials = false;
};

// Sends `call` to `baseUrl` + its path, with "Content-Type: application/json" when it has a body
// and the bearer token when there is one and the address may carry it. A body that holds
// credentials for an address that may not carry them is not sent: that is an error.
QCoro::Task<std::expected<HttpResponse, QString>> sendServiceCall(QNetworkAccessManager& network, Clock& clock,
                                                                  QString baseUrl, std::optional<QString> bearerToken,
                                                                  ServiceCall call);

// "localhost" in any letter case, or a loopback address (IPv6 without brackets).
bool isLoopbackHost(const QString& host);

// Bearer and access tokens travel only over https or wss, or over plain http or ws to a loopback
// host (tests and the local service double).
bool mayCarryBearerToken(const QUrl& url);

// A JSON object of text fields, in the given order.
QByteArray jsonObjectBody(std::initializer_list<std::pair<const char*, QString>> fields);

// The text `message` of a failure body that is a JSON object holding one.
std::optional<QString> serviceMessage(const QByteArray& body);

}  // namespace lumaris::app
