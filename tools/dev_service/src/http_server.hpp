#pragma once

#include <QHostAddress>
#include <QSslConfiguration>
#include <QTcpServer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "http_message.hpp"

namespace lumaris::dev_service {

struct HttpServerLimits {
    // A connection that sends nothing for this long before its request is complete, or does not
    // take its answer within it, is cut.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
};

// A plain HTTP/1.1 listener, or HTTPS with a TLS configuration: one request per connection,
// answered and closed; a request that asks for a WebSocket upgrade goes to the upgrade handler,
// which takes the connection over or answers a refusal.
class HttpServer final : public QObject {
    Q_OBJECT

public:
    using RequestHandler = std::function<HttpResponse(const HttpRequest&)>;
    // Nothing: the handler has taken `socket` over; `pending` holds what followed the request.
    using UpgradeHandler =
        std::function<std::optional<HttpResponse>(QTcpSocket* socket, const HttpRequest& request, QByteArray pending)>;

    explicit HttpServer(RequestHandler handler, UpgradeHandler upgrade = {},
                        std::optional<QSslConfiguration> tls = std::nullopt, HttpServerLimits limits = {},
                        QObject* parent = nullptr);

    // Port 0 picks a free port.
    bool listen(const QHostAddress& address, quint16 port);
    quint16 port() const;
    QString errorString() const;

private:
    void accept();
    void serve(QTcpSocket* socket);

    RequestHandler handler_;
    UpgradeHandler upgrade_;
    HttpServerLimits limits_;
    std::unique_ptr<QTcpServer> server_;
};

// The request asks to switch to the WebSocket protocol.
bool isWebSocketUpgrade(const HttpRequest& request);

}  // namespace lumaris::dev_service
