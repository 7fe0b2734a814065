/*
 * Accepts loopback connections, cuts the bytes of each into whole HTTP requests, records them and
 * answers each with an empty 503; nothing is forwarded. Everything runs from socket signals, so a
 * test must let its event loop turn before requests appear.
 */
#include "recording_http_proxy.hpp"

#include <QTcpSocket>

#include <memory>
#include <optional>

#include <gtest/gtest.h>

namespace lumaris::app::testing {
namespace {

// The length of a whole request at the start of `buffer`, once it has arrived.
std::optional<qsizetype> completeRequestLength(const QByteArray& buffer) {
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) return std::nullopt;
    qsizetype bodyLength = 0;
    // Splitting at '\n' leaves a '\r' on the line, which trimmed() removes before the number is
    // read.
    for (const QByteArray& line : buffer.first(headEnd).split('\n')) {
        if (line.toLower().startsWith("content-length:")) bodyLength = line.mid(15).trimmed().toLongLong();
    }
    // A head of 40 bytes with "Content-Length: 5" needs 40 + 4 + 5 = 49 bytes, the 4 being the
    // blank line's separator.
    const qsizetype length = headEnd + 4 + bodyLength;
    if (buffer.size() < length) return std::nullopt;
    return length;
}

}  // namespace

RecordingHttpProxy::RecordingHttpProxy() {
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
        while (QTcpSocket* connection = server_.nextPendingConnection()) serve(connection);
    });
}

bool RecordingHttpProxy::listen() {
    const bool listening = server_.listen(QHostAddress::LocalHost);
    EXPECT_TRUE(listening) << server_.errorString().toStdString();
    return listening;
}

QNetworkProxy RecordingHttpProxy::proxy() const {
    return QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), server_.serverPort());
}

void RecordingHttpProxy::serve(QTcpSocket* connection) {
    QObject::connect(connection, &QTcpSocket::disconnected, connection, &QObject::deleteLater);
    auto pending = std::make_shared<QByteArray>();
    QObject::connect(connection, &QTcpSocket::readyRead, connection, [this, connection, pending] {
        pending->append(connection->readAll());
        // One read can bring several requests or only part of one; the remainder waits in
        // `pending` for the next readyRead.
        while (const auto length = completeRequestLength(*pending)) {
            requests_.append(pending->first(*length));
            pending->remove(0, *length);
            connection->write("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
        }
    });
}

}  // namespace lumaris::app::testing
