#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkAccessManager>

#include <chrono>
#include <functional>

#include "dev_service.hpp"
#include "http_server.hpp"

namespace lumaris::dev_service::testing {

// Runs the Qt event loop until `condition` holds or `limit` passes; returns whether it holds.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The double served in-process over plain HTTP on a free loopback port.
class LoopbackService {
public:
    explicit LoopbackService(HttpServerLimits limits = {});

    quint16 port() const { return server_.port(); }
    DevService& service() { return service_; }

    // A control or API call answered in-process: its status and JSON body.
    QJsonObject call(QByteArray method, QString path, const QJsonObject& body = {}, int* status = nullptr,
                     const QString& token = {});

    struct Exchange {
        QByteArray received;
        bool closed = false;  // by the double, within the limit
    };
    // Writes `bytes` on a fresh connection and gathers what the double sends until it closes the
    // connection, or until what arrived is `enough`, or until `limit` passes.
    Exchange exchange(const QByteArray& bytes, const std::function<bool(const QByteArray&)>& enough = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(10));

    struct Reply {
        int status = 0;  // 0: no answer within the limit
        QByteArray body;
        QByteArray location;
    };
    // A request over HTTP with a JSON body, following no redirect; `pathAndQuery` percent-encoded.
    Reply fetch(const QByteArray& verb, const QByteArray& pathAndQuery, const QJsonObject& body = {});

private:
    QNetworkAccessManager network_;
    DevService service_{{}};
    HttpServer server_;
};

}  // namespace lumaris::dev_service::testing
