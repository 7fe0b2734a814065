#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkProxy>
#include <QTcpServer>

namespace lumaris::app::testing {

// An HTTP proxy on loopback that answers every request with 503 and keeps what it was sent, so
// that a test sees what a client would send to an address that is not on this machine.
class RecordingHttpProxy {
public:
    RecordingHttpProxy();

    // The proxy for a QNetworkAccessManager; false (and a test failure) when it cannot listen.
    bool listen();
    QNetworkProxy proxy() const;

    // Each request as it arrived: request line, headers and body.
    const QList<QByteArray>& requests() const { return requests_; }

private:
    void serve(QTcpSocket* connection);

    QTcpServer server_;
    QList<QByteArray> requests_;
};

}  // namespace lumaris::app::testing
