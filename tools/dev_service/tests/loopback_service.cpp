/*
 * Runs the service and its HTTP server inside the test process, sharing the test's thread and
 * event loop. Nothing is sent or received unless that loop runs, so `exchange` and `fetch` start
 * their network work and then wait in `waitUntil`. `call` bypasses the server and asks the service
 * directly, yet reaches the same state as requests over HTTP.
 */
#include "loopback_service.hpp"

#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

namespace lumaris::dev_service::testing {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // Checked after the condition, so a condition that came true during the last wait still
        // counts.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QEventLoop loop;
        // Wakes the loop every 5 ms to test the condition again; nothing else ends it.
        QTimer::singleShot(std::chrono::milliseconds(5), &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// The callbacks use `service_`, which is declared before `server_` and so is built before it and
// outlives it.
LoopbackService::LoopbackService(HttpServerLimits limits)
    : server_([this](const HttpRequest& request) { return service_.handle(request); },
              [this](QTcpSocket* socket, const HttpRequest& request, QByteArray pending) {
                  return service_.upgrade(socket, request, std::move(pending));
              },
              std::nullopt, limits) {
    // Port 0 lets the system pick a free port, which `port()` then reports.
    if (!server_.listen(QHostAddress::LocalHost, 0)) ADD_FAILURE() << server_.errorString().toStdString();
}

QJsonObject LoopbackService::call(QByteArray method, QString path, const QJsonObject& body, int* status,
                                  const QString& token) {
    // The path is used unchanged as the raw path too, so it must not need percent-encoding.
    HttpRequest request{.method = std::move(method),
                        .path = path,
                        .rawPath = path.toUtf8(),
                        .body = body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact)};
    if (!token.isEmpty()) request.headers.append({"authorization", "Bearer " + token.toLatin1()});
    const HttpResponse response = service_.handle(request);
    if (status != nullptr) *status = response.status;
    return QJsonDocument::fromJson(response.body).object();
}

LoopbackService::Exchange LoopbackService::exchange(const QByteArray& bytes,
                                                    const std::function<bool(const QByteArray&)>& enough,
                                                    std::chrono::milliseconds limit) {
    QTcpSocket socket;
    Exchange result;
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] { result.received += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, &socket, [&] {
        // Picks up bytes that arrived together with the close.
        result.received += socket.readAll();
        result.closed = true;
    });
    socket.connectToHost(QHostAddress::LocalHost, port());
    // The connection is not up yet; Qt buffers the bytes until it is.
    socket.write(bytes);
    waitUntil([&] { return result.closed || (enough && enough(result.received)); }, limit);
    return result;
}

LoopbackService::Reply LoopbackService::fetch(const QByteArray& verb, const QByteArray& pathAndQuery,
                                              const QJsonObject& body) {
    QNetworkRequest request(QUrl::fromEncoded("http://127.0.0.1:" + QByteArray::number(port()) + pathAndQuery));
    // Qt 6 follows redirects by default, which would hide the 302 and its Location from the test.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    const QByteArray payload = body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact);
    // The caller owns the reply, so it is freed on the early return as well.
    const std::unique_ptr<QNetworkReply> reply(network_.sendCustomRequest(request, verb, payload));
    Reply answer;
    if (!waitUntil([&] { return reply->isFinished(); })) return answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    answer.location = reply->rawHeader("Location");
    return answer;
}

}  // namespace lumaris::dev_service::testing
