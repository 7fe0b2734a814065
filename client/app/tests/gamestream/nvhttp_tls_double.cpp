/*
 * A TLS server on the loopback address that plays the host's HTTP side for tests. Each connection
 * carries one request, which is recorded and then answered from a table keyed by path, at once,
 * after its head only, or not until release() is called. Connections, buffers and waiting answers
 * are tied to their socket, and the handler for its closing clears them.
 */
#include "nvhttp_tls_double.hpp"

#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslSocket>

#include <gtest/gtest.h>

#include "gamestream/gamestream_tls_pin.hpp"
#include "self_signed_certificate.hpp"

namespace lumaris::app::testing {
namespace {

// In bytes; a connection that goes past this without finishing its head is aborted.
constexpr qsizetype kMaxRequestHead = 16384;

QByteArray head(int status, qsizetype length) {
    return QStringLiteral(
               "HTTP/1.1 %1 %2\r\nContent-Type: application/xml\r\nContent-Length: %3\r\n"
               "Connection: close\r\n\r\n")
        .arg(status)
        .arg(status == 200 ? QStringLiteral("OK") : QStringLiteral("Status"))
        .arg(length)
        .toLatin1();
}

}  // namespace

NvHttpTlsDouble::NvHttpTlsDouble() = default;

NvHttpTlsDouble::~NvHttpTlsDouble() {
    close();
}

// Makes a new certificate on each call, so the pin must be read afterwards. Port 0 lets the system
// choose a free port, so tests running side by side do not collide.
bool NvHttpTlsDouble::start() {
    const auto identity = dev_service::makeSelfSignedIdentity();
    if (!identity) {
        ADD_FAILURE() << identity.error().toStdString();
        return false;
    }
    certificate_ = identity->certificate;
    key_ = identity->key;
    if (!listen(QHostAddress::LocalHost, 0)) {
        ADD_FAILURE() << errorString().toStdString();
        return false;
    }
    return true;
}

// The SHA-256 of the certificate in DER form, as hex text.
QString NvHttpTlsDouble::pin() const {
    return gameStreamSha256Hex(certificate_.toDer());
}

void NvHttpTlsDouble::answer(const QString& path, Answer answer) {
    answers_.insert(path, std::move(answer));
}

void NvHttpTlsDouble::release() {
    // The list is emptied before anything is sent, because closing a socket runs the handler that
    // removes entries from it.
    const QList<Pending> waiting = std::exchange(pending_, {});
    for (const Pending& pending : waiting) respond(pending.socket, pending.path, pending.headSent);
}

QList<NvHttpTlsDouble::Request> NvHttpTlsDouble::requestsFor(const QString& path) const {
    QList<Request> matching;
    for (const Request& request : requests_) {
        if (request.path == path) matching.append(request);
    }
    return matching;
}

void NvHttpTlsDouble::incomingConnection(qintptr descriptor) {
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        // Not yet connected to any handler, so nothing else would delete it.
        delete socket;
        return;
    }
    ++connections_;
    QSslConfiguration tls = socket->sslConfiguration();
    tls.setLocalCertificate(certificate_);
    tls.setPrivateKey(key_);
    // The client is not asked for a certificate.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket->setSslConfiguration(tls);
    connect(socket, &QSslSocket::readyRead, this, [this, socket] { onData(socket); });
    connect(socket, &QAbstractSocket::stateChanged, this, [this, socket](QAbstractSocket::SocketState state) {
        if (state != QAbstractSocket::UnconnectedState) return;
        ++closed_;
        buffers_.remove(socket);
        // Drops answers still waiting for this socket, or release() would later write to a deleted
        // one. The socket itself goes through deleteLater because it is still sending this signal.
        pending_.removeIf([socket](const Pending& pending) { return pending.socket == socket; });
        socket->deleteLater();
    });
    socket->startServerEncryption();
}

void NvHttpTlsDouble::onData(QSslSocket* socket) {
    const QByteArray data = socket->readAll();
    received_ += data;
    QByteArray& buffer = buffers_[socket];
    if (buffer.contains("\r\n\r\n")) return;  // one request per connection
    buffer += data;
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        // Aborting runs the closing handler, which removes this buffer, so it must not be touched
        // afterwards.
        if (buffer.size() > kMaxRequestHead) socket->abort();
        return;
    }
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    const QString target = requestLine.size() == 3 ? QString::fromLatin1(requestLine[1]) : QString();
    const qsizetype question = target.indexOf(u'?');
    // "/a?b=1" gives the path "/a" and the query "b=1". Without a question mark the position is
    // -1, and left(-1) returns the whole target.
    Request request{target.left(question), question < 0 ? QString() : target.mid(question + 1), {}};
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        // Names are stored in lower case, so look them up that way; trimming also removes the
        // carriage return left by the split.
        if (colon > 0) request.headers.insert(lines[i].left(colon).toLower(), lines[i].mid(colon + 1).trimmed());
    }
    requests_.append(request);

    const Answer answer = answers_.value(request.path, Answer{404, {}});
    if (answer.hold) {
        pending_.append({socket, request.path, false});
    } else if (answer.headOnly) {
        // The head already promises the full length, so the client is left waiting for the body.
        socket->write(head(answer.status, answer.body.size()));
        pending_.append({socket, request.path, true});
    } else {
        respond(socket, request.path, false);
    }
}

void NvHttpTlsDouble::respond(QSslSocket* socket, const QString& path, bool headAlreadySent) {
    // Looked up again here, so a test can change a held answer before releasing it. If the head is
    // already out, the new body must have the length it announced.
    const Answer answer = answers_.value(path, Answer{404, {}});
    if (!headAlreadySent) socket->write(head(answer.status, answer.body.size()));
    socket->write(answer.body);
    // Qt sends what is still to be written before it closes the connection.
    socket->disconnectFromHost();
}

}  // namespace lumaris::app::testing
