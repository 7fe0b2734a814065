/*
 * Finds the local IPv4 address the system would use for outgoing traffic. A UDP socket is bound to
 * the wildcard address, connected to a fixed probe address and then asked for its own name, which
 * by then holds the source the routing table chose. The result is filtered before it is returned,
 * and a failed system call becomes a LocalAddress error with the errno text.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "gamestream_transport/portable_gamestream_transport.hpp"

namespace lumaris::service {

namespace {

using boost::asio::ip::address_v4;

// Any address of the IPv4 documentation range would do: connecting a UDP socket sends nothing,
// it only makes the system choose the route and source it would use.
constexpr char kProbeAddress[] = "192.0.2.1";
constexpr std::uint16_t kDiscardPort = 9;

// Closes the descriptor on every return path; copying is deleted because two owners would close
// the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads errno, so it must run straight after the failed call, before another call can overwrite
// it.
std::string system_text() {
    return std::system_category().message(errno);
}

bool advertisable(const address_v4& address) {
    return !address.is_unspecified() && !address.is_loopback() && !address.is_multicast() &&
           address != address_v4::broadcast();
}

}  // namespace

std::expected<address_v4, PortableGameStreamHostError> discover_advertisable_local_ipv4() {
    using Error = PortableGameStreamHostError;
    const Descriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return std::unexpected(Error::local_address(system_text()));

    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        return std::unexpected(Error::local_address(system_text()));
    }
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(kDiscardPort);
    inet_pton(AF_INET, kProbeAddress, &probe.sin_addr);
    int connected = 0;
    // A signal can interrupt connect; only that case is tried again.
    do {
        connected = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&probe), sizeof probe);
    } while (connected != 0 && errno == EINTR);
    if (connected != 0) return std::unexpected(Error::local_address(system_text()));

    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return std::unexpected(Error::local_address(system_text()));
    }
    const address_v4 address(ntohl(local.sin_addr.s_addr));
    if (!advertisable(address)) {
        return std::unexpected(
            Error::local_address("default route selected non-advertisable address " + address.to_string()));
    }
    return address;
}

}  // namespace lumaris::service
