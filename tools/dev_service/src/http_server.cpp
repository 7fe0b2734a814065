#include "http_server.hpp"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace lumaris::dev_service {
namespace {

void respond(QTcpSocket* socket, const HttpResponse& response) {
    QTimer::singleShot(response.delay, socket, [socket, bytes = serializeHttpResponse(response)] {
        socket->write(bytes);
        socket->disconnectFromHost();
    });
}

}  // namespace

HttpServer::HttpServer(RequestHandler handler, QObject* parent) : QObject(parent), handler_(std::move(handler)) {
    connect(&server_, &QTcpServer::newConnection, this, &HttpServer::accept);
}

bool HttpServer::listen(const QHostAddress& address, quint16 port) {
    return server_.listen(address, port);
}

quint16 HttpServer::port() const {
    return server_.serverPort();
}

QString HttpServer::errorString() const {
    return server_.errorString();
}

void HttpServer::accept() {
    while (QTcpSocket* socket = server_.nextPendingConnection()) serve(socket);
}

void HttpServer::serve(QTcpSocket* socket) {
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
        buffer->append(socket->readAll());
        const ParsedRequest parsed = parseHttpRequest(*buffer);
        switch (parsed.status) {
            case ParseStatus::Incomplete:
                return;
            case ParseStatus::Complete:
                respond(socket, handler_(parsed.request));
                break;
            case ParseStatus::Malformed:
                respond(socket, HttpResponse{.status = 400});
                break;
            case ParseStatus::TooLarge:
                respond(socket, HttpResponse{.status = 413});
                break;
        }
        // One request per connection: anything after it is ignored.
        disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
    });
}

}  // namespace lumaris::dev_service
