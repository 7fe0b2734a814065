#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>

#include <functional>

class QSslSocket;

namespace lumaris::app::testing {

// A GameStream host's NVHTTP side on loopback for tests: TLS with a self-signed certificate made at
// run time, one request per connection, answers by path. It records what it receives after the
// handshake, byte for byte, so a test can tell whether a request was ever written to it.
class NvHttpTlsDouble final : public QTcpServer {
public:
    struct Answer {
        int status = 200;
        QByteArray body;
        // The request waits, unanswered, until released.
        bool hold = false;
        // Only the response head is sent (its length promises the body) until released.
        bool headOnly = false;
    };

    struct Request {
        QString path;
        // The query as it arrived, still percent-encoded.
        QString query;
        QMap<QByteArray, QByteArray> headers;  // names in lower case
    };

    NvHttpTlsDouble();
    ~NvHttpTlsDouble() override;

    // On 127.0.0.1, a free port; false when the identity or the port failed.
    bool start();
    quint16 port() const { return serverPort(); }
    // The SHA-256 digest of the certificate's DER, as the endpoint record publishes it.
    QString pin() const;
    const QSslCertificate& certificate() const { return certificate_; }

    // How a path is answered from now on; unknown paths get 404.
    void answer(const QString& path, Answer answer);
    // Answers every held request (and completes every head-only one) as its path is answered now.
    void release();

    const QList<Request>& requests() const { return requests_; }
    QList<Request> requestsFor(const QString& path) const;
    // Every byte that arrived after a handshake, over all connections.
    const QByteArray& received() const { return received_; }
    int connections() const { return connections_; }
    int closedConnections() const { return closed_; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    struct Pending {
        QSslSocket* socket = nullptr;
        QString path;
        bool headSent = false;
    };

    void onData(QSslSocket* socket);
    void respond(QSslSocket* socket, const QString& path, bool headAlreadySent);

    QSslCertificate certificate_;
    QSslKey key_;
    QMap<QString, Answer> answers_;
    QList<Request> requests_;
    QMap<QSslSocket*, QByteArray> buffers_;
    QList<Pending> pending_;
    QByteArray received_;
    int connections_ = 0;
    int closed_ = 0;
};

}  // namespace lumaris::app::testing
