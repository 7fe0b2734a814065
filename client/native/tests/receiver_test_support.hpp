/*
 * Supplies what receiver tests need to play the host's side: a configuration document, a UDP
 * socket on loopback, sealed video datagrams and ways to wait for the receiver. ConfigDocument and
 * SealedFrameSource use the same key and iv, so a receiver configured from the document can open
 * what the source seals. HostSocket binds to a port chosen by the kernel, so its port() has to be
 * copied into host_port before the document is built if the two are to match. The socket batches
 * and the queue check rely on Linux.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gamestream/aes_gcm.hpp"
#include "gamestream/media_datagram.hpp"
#include "gamestream/video_packetiser.hpp"
#include "manual_clock.hpp"

namespace lumaris::native::testing_support {

using service::testing::ManualClock;

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Changing the key or iv here changes both ends together. A copy elsewhere would make opening the
// datagrams fail.
inline const std::array<std::uint8_t, 16> kVideoKey = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
inline const std::array<std::uint8_t, 16> kIv = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

// Polls `condition` until it holds or `limit` passes.
inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
    // The steady clock does not jump when the system time is set, so the limit holds.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so it is tried at least once, even with a limit
    // of zero.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The defaults form a document that the parser accepts. The buffer fields are 64 bits wide, so a
// test can also put values in them that are beyond the limits.
struct ConfigDocument {
    std::string host_ip = "127.0.0.1";
    std::uint16_t host_port = 47998;
    // When empty, the key is left out of the document altogether and not written as null.
    std::optional<std::uint32_t> session_id;
    // This comes out as 4194304, a number that the document tests search for in the text. Changing
    // it breaks that replacement.
    std::uint64_t receive_buffer_bytes = 4u << 20;
    std::uint64_t max_packets_per_frame = 1024;
    std::uint64_t max_buffered_frames = 4;
    std::uint64_t max_buffered_video_bytes = 16u << 20;

    // The ordered JSON type keeps keys in the order of insertion, so the text is the same on each
    // run and sessionId, if set, follows hostPort.
    nlohmann::ordered_json json() const {
        nlohmann::ordered_json document = {
            {"videoKey", kVideoKey}, {"iv", kIv}, {"hostIp", host_ip}, {"hostPort", host_port}};
        if (session_id) document["sessionId"] = *session_id;
        document["receiveBufferBytes"] = receive_buffer_bytes;
        document["maxPacketsPerFrame"] = max_packets_per_frame;
        document["maxBufferedFrames"] = max_buffered_frames;
        document["maxBufferedVideoBytes"] = max_buffered_video_bytes;
        return document;
    }
    std::string text() const { return json().dump(); }
};

// The host's end on loopback: a UDP socket on 127.0.0.1 that sends to the receiver and
// reads what the receiver sends back (punches, or STUN requests for a fake server).
class HostSocket {
public:
    // Port 0 lets the kernel pick a free port, so tests running side by side do not collide.
    // port() tells which one it was.
    HostSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address = loopback(0);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot bind a loopback UDP socket");
        }
        // Reads give up after 100 ms. Without this, recvfrom would block and receive() could never
        // look at its deadline.
        const timeval timeout{.tv_sec = 0, .tv_usec = 100'000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    // The object owns its descriptor. A copy would close the same number a second time.
    HostSocket(const HostSocket&) = delete;
    HostSocket& operator=(const HostSocket&) = delete;
    ~HostSocket() { ::close(fd_); }

    std::uint16_t port() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

    void send(std::span<const std::uint8_t> datagram, std::uint16_t port) const {
        const sockaddr_in destination = loopback(port);
        // A datagram is sent whole or not at all, so any other count is an error and ends the test
        // at once. send_batch() is quieter and just stops.
        if (::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&destination),
                     sizeof destination) != static_cast<ssize_t>(datagram.size())) {
            throw std::runtime_error("loopback send failed");
        }
    }

    // Sends the datagrams in as few system calls as the kernel takes; stops at the first that fails.
    void send_batch(const std::vector<Bytes>& datagrams, std::uint16_t port) const {
        const sockaddr_in destination = loopback(port);
        // Both vectors get their full size before the loop. The message headers point into
        // `pieces`, and growing it later would leave those pointers dangling.
        std::vector<mmsghdr> messages(datagrams.size());
        std::vector<iovec> pieces(datagrams.size());
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            // The system structures have no const fields, although sending only reads the bytes.
            pieces[i] = {const_cast<std::uint8_t*>(datagrams[i].data()), datagrams[i].size()};
            messages[i].msg_hdr = {.msg_name = const_cast<sockaddr_in*>(&destination),
                                   .msg_namelen = sizeof destination,
                                   .msg_iov = &pieces[i],
                                   .msg_iovlen = 1};
        }
        // The kernel may take fewer messages than offered, at most 1024 per call, so the loop goes
        // on from where it stopped: 2500 datagrams need at least three calls.
        for (std::size_t sent = 0; sent < messages.size();) {
            const int n = ::sendmmsg(fd_, messages.data() + sent, static_cast<unsigned>(messages.size() - sent), 0);
            // The caller is not told how many datagrams went out. A shortfall shows only in what
            // the receiver gets.
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    struct Received {
        Bytes bytes;
        std::uint16_t from_port = 0;
    };
    // The next datagram, or nothing after `limit`.
    std::optional<Received> receive(std::chrono::milliseconds limit = 2s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Larger than any UDP payload over IPv4, so no datagram is cut short.
        Bytes buffer(65536);
        // A read that times out just goes round again, so the call can overrun the limit by up to
        // one read timeout, 100 ms. With a limit of zero nothing is read.
        while (std::chrono::steady_clock::now() < deadline) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const auto size =
                ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            // Zero is a valid result, an empty datagram, and is returned as such. Only negative
            // values mean a timeout or an error.
            if (size >= 0) {
                buffer.resize(static_cast<std::size_t>(size));
                return Received{std::move(buffer), ntohs(from.sin_port)};
            }
        }
        return std::nullopt;
    }

private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Address and port are stored in network byte order, hence the conversions here and in
        // port().
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return address;
    }

    int fd_;
};

// Seals frames into video datagrams as the host's packetiser does.
class SealedFrameSource {
public:
    SealedFrameSource(std::uint8_t fec_percent, bool fec_enabled, bool multi_block)
        : packetiser_(fec_percent), fec_enabled_(fec_enabled), multi_block_(multi_block), cipher_(kVideoKey) {}

    // Keeps the header in the clear next to the sealed bytes, so a test can choose which datagrams
    // to drop or reorder without opening them.
    struct Datagram {
        Bytes bytes;
        service::VideoPacketHeader header;
        bool data_shard = true;  // false for a parity shard
    };

    std::vector<Datagram> seal(std::span<const std::uint8_t> frame, std::uint32_t index, bool keyframe,
                               std::uint32_t timestamp = 0) {
        // The plan splits the frame into packets and fixes how many there are, parity included if
        // enabled. A frame that cannot be planned throws instead of yielding an empty list, which
        // could pass for a lost frame.
        auto plan = packetiser_.plan_frame(frame, fec_enabled_, multi_block_);
        if (!plan) throw std::runtime_error(plan.error());
        std::vector<Datagram> datagrams;
        for (std::size_t k = 0; k < plan->packet_count(); ++k) {
            // The header comes first because sealing takes it as input, and the data or parity
            // decision below reads it again.
            Datagram datagram{.header = plan->header(k, index, timestamp, keyframe)};
            if (!service::seal_video_datagram(cipher_, kIv, datagram.header, plan->payload(k), datagram.bytes)) {
                throw std::runtime_error("seal failed");
            }
            datagram.data_shard = is_data_shard(datagram.header);
            datagrams.push_back(std::move(datagram));
        }
        return datagrams;
    }

    // A datagram of any header and payload, sealed with the stream's key.
    Bytes seal_raw(const service::VideoPacketHeader& header, std::span<const std::uint8_t> payload) const {
        // Skips the packetiser, so header and payload need not agree. That permits packets which
        // plan_frame() would not produce.
        Bytes datagram;
        if (!service::seal_video_datagram(cipher_, kIv, header, payload, datagram)) throw std::runtime_error("seal");
        return datagram;
    }

    static bool is_data_shard(const service::VideoPacketHeader& header) {
        // With several blocks the low nine bits of shard_field are the index within the block. For
        // example, 0x203 is index 3, a data shard if the block has 10 of them.
        if (header.flags & service::video_flags::kMultiBlock) return (header.shard_field & 0x1ff) < header.data_shards;
        // With a single block the two counts are read together as one 16-bit number of data
        // shards: 44 and 1 give 44 + 256 = 300, so of 360 packets 0 to 299 are data and the rest
        // parity. Zero, or a number not below the packet count, means that there is no parity.
        const std::size_t field = header.data_shards | header.parity_shards << 8;
        return field == 0 || field >= header.packet_count || header.shard_field < field;
    }

private:
    service::VideoPacketiser packetiser_;
    bool fec_enabled_;
    bool multi_block_;
    service::AesGcm cipher_;
};

// Whether the local UDP socket on `port` has nothing left to read, from /proc/net/udp: a
// datagram it no longer holds has been taken by its reader.
inline bool udp_receive_queue_empty(std::uint16_t port) {
    std::ifstream table("/proc/net/udp");
    std::string line;
    // Skips the line of column headings.
    std::getline(table, line);
    char suffix[8];
    // The table prints ports as four upper-case hex digits after a colon, so 47998 is searched for
    // as ":BB7E".
    std::snprintf(suffix, sizeof suffix, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        // The last field read is the send queue and the receive queue, joined by a colon. Only the
        // part after the colon matters here. The address is ignored, so the first socket with this
        // port decides.
        if (local.ends_with(suffix)) return queues.ends_with(":00000000");
    }
    // A port without a line in the table counts as empty, so the result does not show that a
    // receiver is listening.
    return true;
}

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on any
// machine and a failing case can be repeated.
inline Bytes random_bytes_of(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
}

}  // namespace lumaris::native::testing_support
