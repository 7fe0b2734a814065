#include "http_server.hpp"

#include <QSslServer>
#include <QTcpSocket>
#include <QTimer>

#include "http_request_reader.hpp"

namespace lumaris::dev_service {
namespace {

// Bytes a connection may hold unread: a client that sends more than it is read waits.
constexpr qint64 kReadBufferBytes = 64 * 1024;

// Sends the answer once its delay has passed and closes; the idle timer cuts a client that does
// not take it. A client whose request was refused unread may still be sending it, and closing on
// unread bytes would reset the connection before it reads the answer: it is left to close.
void respond(QTcpSocket* socket, QTimer* idle, const HttpResponse& response, bool requestUnread = false) {
    QTimer::singleShot(response.delay, socket, [socket, idle, requestUnread, bytes = serializeHttpResponse(response)] {
        socket->write(bytes);
        if (!requestUnread) socket->disconnectFromHost();
        idle->start();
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
                       HttpServerLimits limits, QObject* parent)
    : QObject(parent),
      handler_(std::move(handler)),
      upgrade_(std::move(upgrade)),
      limits_(limits),
      server_(makeServer(tls)) {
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
    socket->setReadBufferSize(kReadBufferBytes);
    const auto deletion = connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    auto* idle = new QTimer(socket);
    idle->setSingleShot(true);
    idle->setInterval(limits_.idleTimeout);
    connect(idle, &QTimer::timeout, socket, &QTcpSocket::abort);
    idle->start();
    const auto read = [this, socket, deletion, idle, reader = std::make_shared<HttpRequestReader>()] {
        idle->start();
        const ParseStatus status = reader->feed(socket->readAll());
        if (status == ParseStatus::Incomplete) return;
        // One request per connection: what follows it is dropped.
        disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
        idle->stop();
        if (status == ParseStatus::Complete && upgrade_ && isWebSocketUpgrade(reader->request())) {
            disconnect(deletion);
            auto refusal = upgrade_(socket, reader->request(), reader->takeRemainder());
            if (!refusal) {
                delete idle;
                return;
            }
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            respond(socket, idle, *refusal);
            return;
        }
        connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->skip(socket->bytesAvailable()); });
        switch (status) {
            case ParseStatus::Complete:
                respond(socket, idle, handler_(reader->request()));
                break;
            case ParseStatus::Malformed:
                respond(socket, idle, HttpResponse{.status = 400}, true);
                break;
            case ParseStatus::TooLarge:
                respond(socket, idle, HttpResponse{.status = 413}, true);
                break;
            case ParseStatus::Incomplete:
                break;
        }
    };
    connect(socket, &QTcpSocket::readyRead, this, read);
    // A TLS connection may hold request bytes from its handshake already.
    if (socket->bytesAvailable() > 0) read();
}

}  // namespace lumaris::dev_service
