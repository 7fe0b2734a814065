#pragma once

#include <QHostAddress>
#include <QTcpServer>

#include <functional>

#include "http_message.hpp"

namespace lumaris::dev_service {

// A plain HTTP/1.1 listener: one request per connection, answered and closed.
class HttpServer final : public QObject {
    Q_OBJECT

public:
    using RequestHandler = std::function<HttpResponse(const HttpRequest&)>;

    explicit HttpServer(RequestHandler handler, QObject* parent = nullptr);

    // Port 0 picks a free port.
    bool listen(const QHostAddress& address, quint16 port);
    quint16 port() const;
    QString errorString() const;

private:
    void accept();
    void serve(QTcpSocket* socket);

    RequestHandler handler_;
    QTcpServer server_;
};

}  // namespace lumaris::dev_service
