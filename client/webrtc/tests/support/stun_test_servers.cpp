/*
 * Provides STUN servers on the loopback address. The scripted one answers from a thread of its own
 * with a chosen address, after a delay, or stays silent while still counting requests. The other
 * runs an installed turnserver as a child process and is handed out only once it has answered a
 * probe. A helper finds a port with no socket on it, which also serves to pick the child's port.
 */
#include "stun_test_servers.hpp"

#include "stun_binding.hpp"
#include "stun_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QStandardPaths>

#include <array>
#include <tuple>
#include <utility>
#include <vector>

namespace lumaris::webrtc::testing {
namespace {

constexpr std::uint32_t kMagicCookie = 0x2112A442;

// Network byte order, high byte first: 0x2112 becomes 0x21, 0x12.
void appendU16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void appendU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    appendU16(out, static_cast<std::uint16_t>(value >> 16));
    appendU16(out, static_cast<std::uint16_t>(value));
}

// A Binding success for the request `header` (its first 20 bytes). Requests with the magic
// cookie get XOR-MAPPED-ADDRESS and the FINGERPRINT that ICE agents insist on; older ones, as
// libnice sends for its own discovery, a 16-byte transaction id echoed and MAPPED-ADDRESS.
std::vector<std::uint8_t> bindingSuccess(const std::uint8_t* header, std::uint32_t address, std::uint16_t port) {
    const bool modern = header[4] == 0x21 && header[5] == 0x12 && header[6] == 0xA4 && header[7] == 0x42;
    std::vector<std::uint8_t> message;
    appendU16(message, 0x0101);
    // The length leaves out the 20-byte header. The address attribute takes 4 + 8 = 12 bytes and
    // the fingerprint another 4 + 4, and that must be counted already, because the checksum covers
    // this field.
    appendU16(message, modern ? 20 : 12);
    // These 16 bytes are the cookie and a 12-byte id, or an older 16-byte id; either way the
    // client finds its own id again.
    message.insert(message.end(), header + 4, header + 20);
    appendU16(message, modern ? 0x0020 : 0x0001);
    appendU16(message, 8);
    appendU16(message, 0x0001);
    appendU16(message, modern ? static_cast<std::uint16_t>(port ^ (kMagicCookie >> 16)) : port);
    appendU32(message, modern ? address ^ kMagicCookie : address);
    if (modern) {
        // Computed over the message so far, thus before its own attribute is appended.
        const std::uint32_t fingerprint = stunFingerprint(message);
        appendU16(message, 0x8028);
        appendU16(message, 4);
        appendU32(message, fingerprint);
    }
    return message;
}

// A UDP socket on 127.0.0.1 and a port the system picked, and that port.
std::pair<int, std::uint16_t> loopbackUdpSocket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    // The port stays zero, which asks the system to choose one; getsockname then reads it back.
    // The caller owns the descriptor.
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return {fd, ntohs(local.sin_port)};
}

}  // namespace

ScriptedStunServer::ScriptedStunServer(std::optional<std::string> mappedAddress, std::chrono::milliseconds delay)
    : delay_(delay) {
    if (mappedAddress) {
        in_addr parsed{};
        inet_pton(AF_INET, mappedAddress->c_str(), &parsed);
        // Kept in host order, as appendU32 does the conversion. Without an address the server
        // never answers.
        mapped_ = ntohl(parsed.s_addr);
    }
    std::tie(fd_, port_) = loopbackUdpSocket();
    // Started last, since serve uses the socket and the mapped address at once.
    thread_ = std::thread([this] { serve(); });
}

ScriptedStunServer::~ScriptedStunServer() {
    // Wakes the blocked receive, which then reads nothing.
    ::shutdown(fd_, SHUT_RDWR);
    // Closing waits for the thread, or the descriptor number could be reused while serve still
    // receives on it.
    thread_.join();
    ::close(fd_);
}

void ScriptedStunServer::serve() {
    while (true) {
        std::array<std::uint8_t, 1500> buffer{};
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t size =
            ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (size <= 0) return;
        // Lets through Binding requests with a full header; bindingSuccess reads 20 bytes without
        // checking.
        if (size < 20 || buffer[0] != 0x00 || buffer[1] != 0x01) continue;
        // Counted before the silence check, so a test can see requests that got no answer.
        ++requests_;
        if (!mapped_ || silenced_) continue;
        // Holds up the whole loop: with a delay of 100 ms, two requests arriving together are
        // answered after about 100 and 200 ms.
        std::this_thread::sleep_for(delay_);
        const auto answer = bindingSuccess(buffer.data(), *mapped_, ntohs(from.sin_port));
        ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
}

// The port is free at the moment of return, but nothing reserves it, so another socket may take it
// later.
std::uint16_t refusingUdpPort() {
    const auto [fd, port] = loopbackUdpSocket();
    ::close(fd);
    return port;
}

std::unique_ptr<CoturnStunServer> CoturnStunServer::start() {
    const QString program = QStandardPaths::findExecutable("turnserver");
    if (program.isEmpty()) return nullptr;
    // Another process may grab the port before turnserver binds it, so a failed start is tried
    // again with a new one. Leaving the loop body destroys the server and thereby ends its
    // process.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::unique_ptr<CoturnStunServer> server(new CoturnStunServer);
        server->port_ = refusingUdpPort();
        server->process_.setProgram(program);
        server->process_.setArguments({"--stun-only", "-n", "-L", "127.0.0.1", "-p", QString::number(server->port_),
                                       "--no-cli", "--no-tls", "--no-dtls", "--no-tcp", "-l", "/dev/null", "--pidfile",
                                       "/dev/null", "--no-software-attribute"});
        server->process_.setStandardOutputFile(QProcess::nullDevice());
        server->process_.setStandardErrorFile(QProcess::nullDevice());
        server->process_.start();
        if (!server->process_.waitForStarted()) return nullptr;
        const auto address = *SocketAddress::fromText("127.0.0.1", server->port_);
        // Being started does not mean listening yet, so it is probed, up to 100 times with a wait
        // of 100 ms each, and given up early if the process ends. A new id per probe keeps a late
        // answer from matching another request.
        for (int probe = 0; probe < 100 && server->process_.state() == QProcess::Running; ++probe) {
            auto socket = StunSocket::open(AF_INET);
            const auto id = newStunTransactionId();
            if (socket && socket->send(address, id) &&
                socket->await(address, id, std::chrono::milliseconds(100), nullptr)) {
                return server;
            }
        }
    }
    return nullptr;
}

// Asks the process to end and kills it after 2 seconds; the last wait sees to it that it is gone
// before the QProcess is destroyed.
CoturnStunServer::~CoturnStunServer() {
    process_.terminate();
    if (!process_.waitForFinished(2000)) {
        process_.kill();
        process_.waitForFinished();
    }
}

}  // namespace lumaris::webrtc::testing
