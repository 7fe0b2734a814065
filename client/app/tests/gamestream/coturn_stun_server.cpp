/*
 * Runs turnserver as a child process and hands it out only once it has answered a STUN binding
 * request. The port is chosen first and passed on the command line, so another process may take it
 * in between; start() therefore tries again with a new one.
 */
#include "coturn_stun_server.hpp"

#include <QNetworkDatagram>
#include <QStandardPaths>
#include <QUdpSocket>

#include "gamestream/gamestream_stun.hpp"

namespace lumaris::app::testing {
namespace {

// A port of 127.0.0.1 that was free a moment ago.
quint16 freeUdpPort() {
    QUdpSocket probe;
    probe.bind(QHostAddress::LocalHost, 0);
    return probe.localPort();
}

}  // namespace

std::unique_ptr<CoturnStunServer> CoturnStunServer::start() {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("turnserver"));
    if (program.isEmpty()) return nullptr;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The constructor is private, which rules out make_unique. An attempt that fails is
        // stopped by the destructor before the next begins.
        std::unique_ptr<CoturnStunServer> server(new CoturnStunServer);
        server->port_ = freeUdpPort();
        server->process_.setProgram(program);
        server->process_.setArguments({"--stun-only", "-n", "-L", "127.0.0.1", "-p", QString::number(server->port_),
                                       "--no-cli", "--no-tls", "--no-dtls", "--no-tcp", "-l", "/dev/null", "--pidfile",
                                       "/dev/null", "--no-software-attribute"});
        server->process_.setStandardOutputFile(QProcess::nullDevice());
        server->process_.setStandardErrorFile(QProcess::nullDevice());
        server->process_.start();
        if (!server->process_.waitForStarted()) return nullptr;
        // A started process may not listen yet, so it is asked up to 100 times, with a wait of at
        // most 100 ms each.
        for (int probe = 0; probe < 100 && server->process_.state() == QProcess::Running; ++probe) {
            if (server->answers()) return server;
        }
    }
    return nullptr;
}

CoturnStunServer::~CoturnStunServer() {
    process_.terminate();
    // Waiting again after kill() lets the process end before its QProcess is destroyed.
    if (!process_.waitForFinished(2000)) {
        process_.kill();
        process_.waitForFinished();
    }
}

bool CoturnStunServer::answers() const {
    QUdpSocket socket;
    if (!socket.bind(QHostAddress::LocalHost, 0)) return false;
    const StunTransactionId id = newStunTransactionId();
    socket.writeDatagram(buildStunBindingRequest(id), QHostAddress::LocalHost, port_);
    // The response must carry this request's transaction id to count.
    return socket.waitForReadyRead(100) && parseStunBindingResponse(socket.receiveDatagram().data(), id).has_value();
}

}  // namespace lumaris::app::testing
