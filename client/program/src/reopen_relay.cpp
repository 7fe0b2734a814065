#include "reopen_relay.hpp"

#include <QCryptographicHash>
#include <QLocalSocket>
#include <QTimer>

namespace lumaris::program {
namespace {

constexpr char kReopen[] = "reopen\n";
// A connection that has not sent its request by then is dropped.
constexpr auto kRequestLimit = std::chrono::seconds(2);

}  // namespace

QString ReopenRelay::nameFor(const QString& configurationDirectory) {
    const QByteArray digest = QCryptographicHash::hash(configurationDirectory.toUtf8(), QCryptographicHash::Sha256);
    return QStringLiteral("lumaris-remote-") + QString::fromLatin1(digest.toHex().left(16));
}

bool ReopenRelay::askRunningInstance(const QString& name, std::chrono::milliseconds limit) {
    QLocalSocket socket;
    socket.connectToServer(name);
    const int milliseconds = static_cast<int>(limit.count());
    if (!socket.waitForConnected(milliseconds)) return false;
    socket.write(kReopen);
    if (!socket.waitForBytesWritten(milliseconds)) return false;
    // The instance answers by closing once it has taken the request.
    return socket.state() == QLocalSocket::UnconnectedState || socket.waitForDisconnected(milliseconds);
}

ReopenRelay::ReopenRelay(const QString& name, std::function<void()> onReopen) : onReopen_(std::move(onReopen)) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(name)) {
        QLocalServer::removeServer(name);
        server_.listen(name);
    }
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            socket->setReadBufferSize(sizeof(kReopen));
            QTimer::singleShot(kRequestLimit, socket, &QLocalSocket::abort);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (!socket->canReadLine()) return;
                if (socket->readLine() == kReopen && onReopen_) onReopen_();
                socket->disconnectFromServer();
            });
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

}  // namespace lumaris::program
