#include "loopback_service.hpp"

#include <QEventLoop>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

namespace lumaris::dev_service::testing {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QEventLoop loop;
        QTimer::singleShot(std::chrono::milliseconds(5), &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

LoopbackService::LoopbackService(HttpServerLimits limits)
    : server_([this](const HttpRequest& request) { return service_.handle(request); },
              [this](QTcpSocket* socket, const HttpRequest& request, QByteArray pending) {
                  return service_.upgrade(socket, request, std::move(pending));
              },
              std::nullopt, limits) {
    if (!server_.listen(QHostAddress::LocalHost, 0)) ADD_FAILURE() << server_.errorString().toStdString();
}

QJsonObject LoopbackService::call(QByteArray method, QString path, const QJsonObject& body, int* status,
                                  const QString& token) {
    HttpRequest request{.method = std::move(method),
                        .path = path,
                        .rawPath = path.toUtf8(),
                        .body = body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact)};
    if (!token.isEmpty()) request.headers.append({"authorization", "Bearer " + token.toLatin1()});
    const HttpResponse response = service_.handle(request);
    if (status != nullptr) *status = response.status;
    return QJsonDocument::fromJson(response.body).object();
}

LoopbackService::Exchange LoopbackService::exchange(const QByteArray& bytes, std::chrono::milliseconds limit) {
    QTcpSocket socket;
    Exchange result;
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] { result.received += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, &socket, [&] {
        result.received += socket.readAll();
        result.closed = true;
    });
    socket.connectToHost(QHostAddress::LocalHost, port());
    socket.write(bytes);
    waitUntil([&] { return result.closed; }, limit);
    return result;
}

}  // namespace lumaris::dev_service::testing
