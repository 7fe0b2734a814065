#include "reopen_relay.hpp"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace lumaris::program {
namespace {

constexpr char kReopen[] = "reopen\n";
// A connection that has not sent its request by then is dropped.
constexpr auto kRequestLimit = std::chrono::seconds(2);
constexpr std::chrono::milliseconds kRetryPause(100);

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

bool ReopenRelay::waitForRunningInstance(const QString& name, std::chrono::milliseconds limit) {
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        const auto left = limit - std::chrono::milliseconds(waited.elapsed());
        if (askRunningInstance(name, std::max(left, kRetryPause))) return true;
        if (waited.elapsed() + kRetryPause.count() >= limit.count()) return false;
        QThread::msleep(static_cast<unsigned long>(kRetryPause.count()));
    }
}

ReopenRelay::ReopenRelay(QString name, std::function<void()> onReopen)
    : name_(std::move(name)), onReopen_(std::move(onReopen)) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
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

ReopenRelay::Start ReopenRelay::start() {
    // Listening replaces whatever socket has the name, so whoever holds it is asked first; only a
    // name that nobody answers on (what a crashed instance left) is taken over.
    if (askRunningInstance(name_, kRequestLimit)) return Start::AnsweredElsewhere;
    if (server_.listen(name_)) return Start::Listening;
    QLocalServer::removeServer(name_);
    return server_.listen(name_) ? Start::Listening : Start::Failed;
}

}  // namespace lumaris::program
