#include "http_server.hpp"

#include <QSslServer>
#include <QTcpSocket>
#include <QTimer>

namespace lumaris::dev_service {
namespace {

void respond(QTcpSocket* socket, const HttpResponse& response) {
    QTimer::singleShot(response.delay, socket, [socket, bytes = serializeHttpResponse(response)] {
        socket->write(bytes);
        socket->disconnectFromHost();
    });
}

std::unique_ptr<QTcpServer> makeServer(const std::optional<QSslConfiguration>& tls) {
    if (!tls) return std::make_unique<QTcpServer>();
    auto server = std::make_unique<QSslServer>();
    server->setSslConfiguration(*tls);
    return server;
}

}  // namespace

bool isWebSocketUpgrade(const HttpRequest& request) {
    return request.header("upgrade").toLower() == "websocket" &&
           request.header("connection").toLower().contains("upgrade");
}

HttpServer::HttpServer(RequestHandler handler, UpgradeHandler upgrade, std::optional<QSslConfiguration> tls,
                       QObject* parent)
    : QObject(parent), handler_(std::move(handler)), upgrade_(std::move(upgrade)), server_(makeServer(tls)) {
    // Emitted once a connection is ready: for HTTPS after its handshake.
    connect(server_.get(), &QTcpServer::pendingConnectionAvailable, this, &HttpServer::accept);
}

bool HttpServer::listen(const QHostAddress& address, quint16 port) {
    return server_->listen(address, port);
}

quint16 HttpServer::port() const {
    return server_->serverPort();
}

QString HttpServer::errorString() const {
    return server_->errorString();
}

void HttpServer::accept() {
    while (QTcpSocket* socket = server_->nextPendingConnection()) serve(socket);
}

void HttpServer::serve(QTcpSocket* socket) {
    const auto deletion = connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, deletion] {
        const ParsedRequest parsed = parseHttpRequest(socket->peek(socket->bytesAvailable()));
        if (parsed.status == ParseStatus::Incomplete) return;
        // One request per connection: anything after it is ignored.
        disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
        if (parsed.status == ParseStatus::Complete && upgrade_ && isWebSocketUpgrade(parsed.request)) {
            disconnect(deletion);
            socket->skip(parsed.consumed);
            auto refusal = upgrade_(socket, parsed.request, socket->readAll());
            if (!refusal) return;
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            socket->readAll();
            respond(socket, *refusal);
            return;
        }
        socket->readAll();
        switch (parsed.status) {
            case ParseStatus::Complete:
                respond(socket, handler_(parsed.request));
                break;
            case ParseStatus::Malformed:
                respond(socket, HttpResponse{.status = 400});
                break;
            case ParseStatus::TooLarge:
                respond(socket, HttpResponse{.status = 413});
                break;
            case ParseStatus::Incomplete:
                break;
        }
    });
}

}  // namespace lumaris::dev_service
