/*
 * Sends Binding requests over a non-blocking UDP socket and waits for the matching answer, with a
 * deadline and a way to cancel. SocketAddress turns text into a socket address and back, and its
 * comparison lets `await` drop datagrams from other senders. `open` asks the kernel for receive
 * timestamps, `send` returns the time before the request left, and `await` returns the time the
 * answer arrived, both on the system clock, so that their difference is a round trip. A refusal is
 * remembered in the socket and ends this wait and later ones.
 */
#include "stun_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace lumaris::webrtc {
namespace {

// A longer datagram is cut off by the kernel, flagged as truncated and then skipped in `await`.
constexpr std::size_t kReceiveLimit = 1500;

StunSocket::TimePoint fromTimespec(const timespec& stamp) {
    // The cast fits the nanoseconds to the system clock's own tick, which may be coarser.
    return StunSocket::TimePoint(std::chrono::duration_cast<StunSocket::TimePoint::duration>(
        std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
}

}  // namespace

std::optional<SocketAddress> SocketAddress::fromText(const std::string& ip, std::uint16_t port) {
    // Both pointers view the same zeroed storage; the family is set only once the text has parsed,
    // and `length` is that of the family's own structure, as the socket calls expect.
    SocketAddress address;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        address.length = sizeof(sockaddr_in);
        return address;
    }
    if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        address.length = sizeof(sockaddr_in6);
        return address;
    }
    return std::nullopt;
}

std::string SocketAddress::ip() const {
    // Large enough for either family's text.
    std::array<char, INET6_ADDRSTRLEN> text{};
    const void* raw = family() == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr);
    return inet_ntop(family(), raw, text.data(), text.size()) != nullptr ? std::string(text.data()) : std::string();
}

// Compares family, port and address only: the raw storage also holds padding and, for IPv6, a flow
// label and scope, which can differ for the same peer.
bool SocketAddress::operator==(const SocketAddress& other) const {
    if (family() != other.family()) return false;
    if (family() == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
        const auto& b = reinterpret_cast<const sockaddr_in&>(other.storage);
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    }
    const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
    const auto& b = reinterpret_cast<const sockaddr_in6&>(other.storage);
    return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
}

std::optional<StunSocket> StunSocket::open(int family, const std::optional<SocketAddress>& local,
                                           const std::optional<SocketAddress>& peer) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::nullopt;
    // Owned from here on, so each early return below closes the descriptor.
    StunSocket socket(fd);
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) return std::nullopt;
    if (local && bind(fd, reinterpret_cast<const sockaddr*>(&local->storage), local->length) != 0) {
        return std::nullopt;
    }
    // Connecting a UDP socket sends nothing; it fixes the peer and lets the kernel report an ICMP
    // refusal as ECONNREFUSED.
    if (peer && connect(fd, reinterpret_cast<const sockaddr*>(&peer->storage), peer->length) != 0) {
        return std::nullopt;
    }
    return socket;
}

// The source is left with -1, which its destructor takes as nothing to close.
StunSocket::StunSocket(StunSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)), refused_(other.refused_) {}

StunSocket& StunSocket::operator=(StunSocket&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        refused_ = other.refused_;
    }
    return *this;
}

StunSocket::~StunSocket() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<StunSocket::TimePoint> StunSocket::send(const SocketAddress& target, const StunTransactionId& id) {
    const auto request = stunBindingRequest(id);
    // Taken before the call, so the time spent in it counts towards the round trip, and from the
    // system clock, because the kernel's receive stamps use it too.
    const auto sent = std::chrono::system_clock::now();
    if (::sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&target.storage),
                 target.length) != static_cast<ssize_t>(request.size())) {
        return std::nullopt;
    }
    return sent;
}

std::optional<StunSocket::Received> StunSocket::await(const SocketAddress& target, const StunTransactionId& id,
                                                      std::chrono::milliseconds limit, GCancellable* cancellable) {
    // The deadline uses the steady clock, so setting the system time neither shortens nor extends
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    GPollFD cancelled{};
    // Without a descriptor to watch, only the first poll entry is passed below and the second is
    // ignored.
    const bool watchCancel = cancellable != nullptr && g_cancellable_make_pollfd(cancellable, &cancelled);
    std::optional<Received> found;
    while (!found && !refused_ && !g_cancellable_is_cancelled(cancellable)) {
        // Rounded up: with 0.4 ms left the poll waits 1 ms, where rounding down would give 0 and
        // end the wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        std::array<pollfd, 2> watched{pollfd{fd_, POLLIN, 0}, pollfd{cancelled.fd, POLLIN, 0}};
        // A timeout or an interrupted poll goes back to the loop's conditions, which work out the
        // time left afresh.
        if (::poll(watched.data(), watchCancel ? 2 : 1, static_cast<int>(left.count())) <= 0) continue;
        // Reads on until an answer matches or the queue is empty, so stray datagrams do not cost a
        // poll each.
        while (true) {
            std::array<std::uint8_t, kReceiveLimit> buffer{};
            // Room for one timestamp message, aligned because the kernel writes a `cmsghdr` at its
            // start.
            alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
            sockaddr_storage source{};
            iovec part{buffer.data(), buffer.size()};
            msghdr message{};
            message.msg_name = &source;
            message.msg_namelen = sizeof source;
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control.data();
            message.msg_controllen = control.size();
            const ssize_t size = ::recvmsg(fd_, &message, MSG_DONTWAIT);
            if (size < 0) {
                // An empty queue also ends up here, with another errno, and leads back to polling;
                // a refusal ends the outer loop as well.
                refused_ = errno == ECONNREFUSED;
                break;
            }
            SocketAddress from{source, message.msg_namelen};
            const auto answer = stunBindingAnswer(std::span(buffer.data(), static_cast<std::size_t>(size)), id);
            // A datagram with another id, a cut-off one or one from another sender is skipped
            // without ending the wait.
            if (!answer || (message.msg_flags & MSG_TRUNC) != 0 || !(from == target)) continue;
            // The current time stands in unless a kernel timestamp is found below.
            Received received{*answer, std::chrono::system_clock::now()};
            for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
                if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_TIMESTAMPNS) continue;
                timespec stamp{};
                // Copied out, since the control data need not be aligned for a timespec.
                std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
                received.at = fromTimespec(stamp);
            }
            found = received;
            break;
        }
    }
    // Pairs with the successful `g_cancellable_make_pollfd` above, which holds resources until
    // this release.
    if (watchCancel) g_cancellable_release_fd(cancellable);
    return found;
}

}  // namespace lumaris::webrtc
