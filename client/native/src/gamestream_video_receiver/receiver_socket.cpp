/*
 * Owns one IPv4 UDP file descriptor from open() until destruction or a move. Callers pass and
 * receive addresses and ports in host byte order; they are converted to and from network order
 * where a sockaddr_in is filled or read. System failures come back as error codes built from
 * errno, and a receive that merely timed out is kept apart from a real failure.
 */
#include "gamestream_video_receiver/receiver_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

namespace lumaris::native {

namespace {

// 20,000 microseconds is 20 ms. This bounds how long a blocking receive can keep the worker loop
// from its stop flag and commands.
constexpr timeval kSocketTimeout{.tv_sec = 0, .tv_usec = 20'000};

// Call it straight after the failing call, since a later library call may overwrite errno.
std::error_code last_error() {
    return {errno, std::system_category()};
}

sockaddr_in socket_address(Ipv4 address, std::uint16_t port) {
    sockaddr_in socket{};
    socket.sin_family = AF_INET;
    socket.sin_addr.s_addr = htonl(address);
    socket.sin_port = htons(port);
    return socket;
}

}  // namespace

std::expected<ReceiverSocket, std::error_code> ReceiverSocket::open(std::uint64_t receive_buffer_bytes) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(last_error());
    // The descriptor is owned from here on, so the error return below closes it.
    ReceiverSocket socket(fd);
    const sockaddr_in any = socket_address(INADDR_ANY, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kSocketTimeout, sizeof kSocketTimeout) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kSocketTimeout, sizeof kSocketTimeout) != 0) {
        return std::unexpected(last_error());
    }
    // The option takes an int, so a request of 3,000,000,000 bytes is cut to INT_MAX,
    // 2,147,483,647, instead of turning negative.
    const int buffer = receive_buffer_bytes > INT_MAX ? INT_MAX : static_cast<int>(receive_buffer_bytes);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    return socket;
}

ReceiverSocket::ReceiverSocket(ReceiverSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ReceiverSocket& ReceiverSocket::operator=(ReceiverSocket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        // The -1 left in the source keeps its destructor from closing the descriptor a second
        // time.
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

ReceiverSocket::~ReceiverSocket() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<std::uint16_t, std::error_code> ReceiverSocket::local_port() const {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return std::unexpected(last_error());
    return ntohs(bound.sin_port);
}

bool ReceiverSocket::send_to(std::span<const std::uint8_t> datagram, Ipv4 address, std::uint16_t port) const {
    const sockaddr_in destination = socket_address(address, port);
    const auto sent = ::sendto(fd_, datagram.data(), datagram.size(), 0,
                               reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    return sent >= 0 && static_cast<std::size_t>(sent) == datagram.size();
}

std::expected<std::optional<ReceiverSocket::Datagram>, std::error_code> ReceiverSocket::receive(
    std::span<std::uint8_t> buffer) const {
    sockaddr_in source{};
    socklen_t source_length = sizeof source;
    // A datagram longer than the buffer is cut to the buffer's size. An empty datagram gives a
    // Datagram of length 0, which is different from nullopt.
    const auto received =
        ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&source), &source_length);
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
        return std::unexpected(last_error());
    }
    return Datagram{.length = static_cast<std::size_t>(received),
                    .source = ntohl(source.sin_addr.s_addr),
                    .source_port = ntohs(source.sin_port)};
}

bool ReceiverSocket::has_queued_datagram() const {
    // A zero time-out makes poll return at once, so this never waits.
    pollfd socket{.fd = fd_, .events = POLLIN, .revents = 0};
    return ::poll(&socket, 1, 0) > 0 && (socket.revents & POLLIN) != 0;
}

}  // namespace lumaris::native
