/*
 * Opens and closes the three UDP sockets of a session as a unit. Binding is all or nothing: each
 * socket is bound in turn, and one failure closes the earlier ones and returns the error.
 * Enlarging the receive buffers comes last and is best effort, so a refusal leaves a usable set.
 */
#include "gamestream/gamestream_socket_set.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "gamestream/gamestream_log.hpp"

namespace lumaris::app {
namespace {

std::expected<GameStreamSocketSet::Socket, GameStreamError> bindOne() {
    GameStreamSocketSet::Socket socket(new QUdpSocket);
    // Port 0 lets the system pick a free port, so the three sockets cannot collide with each
    // other.
    if (!socket->bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DontShareAddress)) {
        return std::unexpected(GameStreamError::transport(socket->errorString()));
    }
    return socket;
}

// Asks for `bytes` and reads back what the system granted (Linux reports it doubled and capped).
std::optional<int> enlargeReceiveBuffer(QUdpSocket& socket, int bytes) {
    const auto descriptor = static_cast<int>(socket.socketDescriptor());
    int granted = 0;
    socklen_t length = sizeof(granted);
    if (setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) != 0 ||
        getsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0) {
        qCWarning(gameStreamSessionLog).noquote()
            << QStringLiteral("Could not enlarge GameStream UDP receive buffer to %1 bytes: %2")
                   .arg(bytes)
                   .arg(QString::fromLocal8Bit(std::strerror(errno)));
        // The bind still succeeds after this; the empty value tells readers that the system's
        // default size is in force.
        return std::nullopt;
    }
    return granted;
}

}  // namespace

std::expected<GameStreamSocketSet, GameStreamError> GameStreamSocketSet::bind() {
    GameStreamSocketSet set;
    for (Socket* slot : {&set.video, &set.audio, &set.control}) {
        // The slot is filled only on success. If audio fails, for example, video is closed while
        // audio and control are still null.
        auto bound = bindOne();
        if (!bound) {
            set.close();
            return std::unexpected(bound.error());
        }
        *slot = std::move(*bound);
    }
    set.videoReceiveBufferBytes = enlargeReceiveBuffer(*set.video, kVideoReceiveBufferBytes);
    set.audioReceiveBufferBytes = enlargeReceiveBuffer(*set.audio, kAudioReceiveBufferBytes);
    return set;
}

void GameStreamSocketSet::close() {
    for (Socket* slot : {&video, &audio, &control}) {
        // The null check lets this run on a partly bound set, and a second call does nothing.
        if (*slot) (*slot)->close();
        slot->reset();
    }
}

}  // namespace lumaris::app
