#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lumaris::service::testing {

// A plain TCP connection to 127.0.0.1 from the loopback address `source`, closed when it goes
// away. Every read gives up after `timeout`, so no test waits unbounded.
class LoopbackConnection {
public:
    LoopbackConnection(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                       const char* source = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval limit{.tv_sec = static_cast<time_t>(timeout.count() / 1000),
                      .tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;
    ~LoopbackConnection() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    // Everything until the peer closes, or the bytes so far when a read fails or times out.
    // `closed` tells which.
    std::string read_to_end(bool* closed = nullptr) {
        std::string received;
        char buffer[4096];
        while (true) {
            const ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
            if (got > 0) {
                received.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            if (closed) *closed = got == 0;
            return received;
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

struct TlsExchange {
    bool handshake = false;
    std::string protocol;  // "TLSv1.2" or "TLSv1.3"
    std::vector<std::uint8_t> peer_certificate_der;
    std::string received;  // the server's whole reply, up to its close
    bool closed_cleanly = false;
};

// One blocking TLS exchange with the server on 127.0.0.1 from `source`: handshake within the
// given versions, send `request` (nothing when empty), then read until the server closes.
inline TlsExchange tls_exchange(std::uint16_t port, std::string_view request, int min_version = TLS1_2_VERSION,
                                int max_version = TLS1_3_VERSION,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                const char* source = "127.0.0.1") {
    TlsExchange exchange;
    LoopbackConnection connection(port, timeout, source);
    if (!connection.connected()) return exchange;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_min_proto_version(context.get(), min_version);
    SSL_CTX_set_max_proto_version(context.get(), max_version);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    SSL_set_fd(ssl.get(), connection.fd());
    if (SSL_connect(ssl.get()) != 1) {
        ERR_clear_error();
        return exchange;
    }
    exchange.handshake = true;
    exchange.protocol = SSL_get_version(ssl.get());
    if (X509* certificate = SSL_get1_peer_certificate(ssl.get())) {
        const int length = i2d_X509(certificate, nullptr);
        exchange.peer_certificate_der.resize(static_cast<std::size_t>(length));
        unsigned char* out = exchange.peer_certificate_der.data();
        i2d_X509(certificate, &out);
        X509_free(certificate);
    }
    if (!request.empty() && SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0) {
        ERR_clear_error();
        return exchange;
    }
    char buffer[4096];
    while (true) {
        const int got = SSL_read(ssl.get(), buffer, sizeof(buffer));
        if (got > 0) {
            exchange.received.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        exchange.closed_cleanly = SSL_get_error(ssl.get(), got) == SSL_ERROR_ZERO_RETURN;
        ERR_clear_error();
        return exchange;
    }
}

// The body of an HTTP reply, after its blank line.
inline std::string_view http_body(std::string_view reply) {
    const auto end = reply.find("\r\n\r\n");
    return end == std::string_view::npos ? std::string_view() : reply.substr(end + 4);
}

}  // namespace lumaris::service::testing
