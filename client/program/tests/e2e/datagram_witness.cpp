/*
 * A background thread reads IPv4 packets from a packet socket, picks out UDP datagrams by source
 * port and keeps the newest kernel timestamp in an atomic, which lastPassed() reads from other
 * threads. The constructor sets the socket up before it starts the thread; the destructor stops
 * the thread before it closes the socket.
 */
#include "datagram_witness.hpp"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <ctime>
#include <utility>

namespace lumaris::program::testing {

DatagramWitness::DatagramWitness(std::set<std::uint16_t> sourcePorts) : sourcePorts_(std::move(sourcePorts)) {
    // IP packets without their link header, from every interface of this namespace.
    socket_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (socket_ < 0) return;
    const int on = 1;
    // Room for a video stream's datagrams while the machine leaves this thread no time to read.
    const int buffer = 16 * 1024 * 1024;
    // SO_RCVBUFFORCE may exceed the system's buffer limit but needs CAP_NET_ADMIN. If either
    // option fails, the socket is closed and set to -1, so watching() is false and the destructor
    // does not close it again.
    if (::setsockopt(socket_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
        ::close(std::exchange(socket_, -1));
        return;
    }
    watcher_ = std::thread([this] { watch(); });
}

DatagramWitness::~DatagramWitness() {
    // The thread sees the flag after at most one 50 ms poll. Joining comes before closing, so that
    // it never polls a closed or reused descriptor.
    stopping_ = true;
    if (watcher_.joinable()) watcher_.join();
    if (socket_ >= 0) ::close(socket_);
}

std::optional<std::chrono::system_clock::time_point> DatagramWitness::lastPassed() const {
    // Read once, so that the test for 0 (nothing seen yet) and the conversion use the same value.
    const std::int64_t ns = lastPassedNs_;
    if (ns == 0) return std::nullopt;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

void DatagramWitness::watch() {
    // The IP and UDP headers are all that is read of a packet.
    std::array<std::uint8_t, 128> packet{};
    std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
    while (!stopping_) {
        pollfd ready{.fd = socket_, .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        iovec vector{.iov_base = packet.data(), .iov_len = packet.size()};
        // Built anew for each packet, because recvmsg overwrites the control length.
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        const ssize_t length = ::recvmsg(socket_, &message, MSG_DONTWAIT);
        // Drops a failed read (-1) as well as anything shorter than the smallest IPv4 header.
        if (length < 20) continue;
        // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
        const std::size_t headerLength = std::size_t(packet[0] & 0x0F) * 4;
        // Only a fragment at offset 0 carries the UDP header; in a later one, payload would be
        // read as a port. The mask leaves the flag bits out of the offset.
        const bool firstFragment = ((packet[6] & 0x1F) | packet[7]) == 0;
        if ((packet[0] >> 4) != 4 || packet[9] != IPPROTO_UDP || !firstFragment ||
            std::size_t(length) < headerLength + 2)
            continue;
        // Network byte order: 0xBB, 0x7E is port 47998.
        const auto sourcePort = std::uint16_t(packet[headerLength] << 8 | packet[headerLength + 1]);
        if (!sourcePorts_.contains(sourcePort)) continue;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec passed{};
            std::memcpy(&passed, CMSG_DATA(header), sizeof passed);
            const std::int64_t ns = std::int64_t(passed.tv_sec) * 1'000'000'000 + passed.tv_nsec;
            // Keeps the latest time even if stamps come out of order. Only this thread writes the
            // value, so the separate compare and store cannot lose an update.
            if (ns > lastPassedNs_) lastPassedNs_ = ns;
        }
    }
}

}  // namespace lumaris::program::testing
