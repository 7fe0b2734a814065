#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <expected>

#include "core/clock.hpp"

class QNetworkAccessManager;

namespace lumaris::app {

// Time limits of one request: until it is sent (connection included), then until the response
// has arrived.
struct HttpLimits {
    std::chrono::milliseconds send;
    std::chrono::milliseconds response;
};

struct HttpResponse {
    int status = 0;
    QByteArray body;

    bool isSuccess() const { return status >= 200 && status <= 299; }
};

// Owns a QObject that may be in the middle of emitting a signal when its owner lets go of it.
struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

// Sends one request and waits for the whole response, within `limits` measured on `clock`.
// Redirects are not followed. Any HTTP status is a response; a transport failure or an
// overrun limit is an error text. `network` and `clock` must outlive the call.
QCoro::Task<std::expected<HttpResponse, QString>> exchangeHttp(QNetworkAccessManager& network, Clock& clock,
                                                               QNetworkRequest request, QByteArray verb,
                                                               QByteArray body, HttpLimits limits);

}  // namespace lumaris::app
