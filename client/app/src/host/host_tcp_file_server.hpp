#pragma once

#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/host_file_state.hpp"
#include "host/host_ipv4_addresses.hpp"
#include "host/host_same_lan_tokens.hpp"

namespace lumaris::app {

// What the viewer is told in "tcp_transfer_info".
struct HostTcpFileOffer {
    std::string token;
    std::uint16_t port = 0;
    std::vector<std::string> addresses;
};

// The host's same-LAN file server. Each connection presents a one-connection token, then asks
// for one file or brings one:
//   token (64 ASCII bytes), kind (1 byte: 1 upload to the desktop, 2 download, 3 upload to a
//   path), path length (16-bit big-endian), UTF-8 path, size (64-bit big-endian, 0 for a
//   download)
// A download is answered with the file's size (64-bit big-endian; 0 when there is no such file)
// and exactly that many bytes; an upload, once all its bytes arrived, with one status byte (0
// success). Paths stay inside the home directory, as on the file channel. Only peers with a
// private or loopback IPv4 address are served. UI thread; the state's clock must outlive it.
class HostTcpFileServer final : public QObject {
public:
    static constexpr std::chrono::seconds kHeaderLimit{10};
    // A connection that moves no byte for this long is dropped.
    static constexpr std::chrono::seconds kIdleLimit{30};
    static constexpr std::size_t kConnectionLimit = 8;

    HostTcpFileServer(std::shared_ptr<HostFileState> state, HostIpv4AddressSource addresses, QObject* parent = nullptr);
    ~HostTcpFileServer() override;

    // A fresh token for one connection; the server starts listening on first use. Fails with the
    // text the viewer is sent.
    std::expected<HostTcpFileOffer, std::string> offer();
    // Revokes every token and ends every connection.
    void closeConnections();

private:
    void accept();
    QCoro::Task<> serve(QTcpSocket* socket);
    QCoro::Task<> sendFile(QTcpSocket& socket, std::string path);
    QCoro::Task<std::uint8_t> receiveFile(QTcpSocket& socket, std::uint8_t kind, std::string path, std::uint64_t size);

    std::shared_ptr<HostFileState> state_;
    HostIpv4AddressSource addresses_;
    HostSameLanTokens tokens_;
    QTcpServer server_;
    std::set<QTcpSocket*> connections_;
    // Coroutines hold a weak reference and stop, untouched, once it has expired.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace lumaris::app
