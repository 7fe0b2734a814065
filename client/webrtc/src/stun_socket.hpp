#pragma once

// A UDP socket that sends the engine's own STUN Binding requests and waits for their answers,
// for a thread of its own. Receive times are the kernel's, so a late-running thread does not
// lengthen a measured round trip. Internal.

#include "stun_binding.hpp"

#include <gio/gio.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>

namespace lumaris::webrtc {

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    // An IPv4 or IPv6 literal and a port; nothing for anything else.
    static std::optional<SocketAddress> fromText(const std::string& ip, std::uint16_t port);
    int family() const { return storage.ss_family; }
    std::string ip() const;
    bool operator==(const SocketAddress& other) const;
};

class StunSocket {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    // Bound to `local` (port 0 takes any), or to any address of `family` without one. A socket
    // for one `peer` only learns at once when the peer refuses it.
    static std::optional<StunSocket> open(int family, const std::optional<SocketAddress>& local = std::nullopt,
                                          const std::optional<SocketAddress>& peer = std::nullopt);
    StunSocket(StunSocket&& other) noexcept;
    StunSocket& operator=(StunSocket&& other) noexcept;
    StunSocket(const StunSocket&) = delete;
    StunSocket& operator=(const StunSocket&) = delete;
    ~StunSocket();

    // When the request left; nothing when the send failed.
    std::optional<TimePoint> send(const SocketAddress& target, const StunTransactionId& id);

    struct Received {
        StunAnswer answer;
        TimePoint at;
    };
    // The first answer from `target` to the request `id` before `limit` passes; nothing when
    // none comes, the peer refused, or `cancellable` is cancelled.
    std::optional<Received> await(const SocketAddress& target, const StunTransactionId& id,
                                  std::chrono::milliseconds limit, GCancellable* cancellable);
    // Whether the peer's host said that nothing listens there (a socket for one peer only).
    bool refused() const { return refused_; }

private:
    explicit StunSocket(int fd) : fd_(fd) {}
    int fd_ = -1;
    bool refused_ = false;
};

}  // namespace lumaris::webrtc
