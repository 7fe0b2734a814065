#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <system_error>

#include "gamestream_video_receiver/receiver_documents.hpp"

namespace lumaris::native {

// The receiver's IPv4 UDP socket, bound to a port the system chooses, whose sends and
// receives give up after 20 ms.
class ReceiverSocket {
public:
    struct Datagram {
        std::size_t length = 0;
        Ipv4 source = 0;
        std::uint16_t source_port = 0;
    };

    // `receive_buffer_bytes` is requested as it is; what the system grants is not checked.
    static std::expected<ReceiverSocket, std::error_code> open(std::uint64_t receive_buffer_bytes);

    ReceiverSocket(ReceiverSocket&& other) noexcept;
    ReceiverSocket& operator=(ReceiverSocket&& other) noexcept;
    ReceiverSocket(const ReceiverSocket&) = delete;
    ReceiverSocket& operator=(const ReceiverSocket&) = delete;
    ~ReceiverSocket();

    std::expected<std::uint16_t, std::error_code> local_port() const;
    // True when the whole datagram left.
    bool send_to(std::span<const std::uint8_t> datagram, Ipv4 address, std::uint16_t port) const;
    // One datagram, nothing when none came within the time-out or the wait was interrupted,
    // or the socket's error.
    std::expected<std::optional<Datagram>, std::error_code> receive(std::span<std::uint8_t> buffer) const;
    // Whether a datagram waits to be received.
    bool has_queued_datagram() const;

private:
    explicit ReceiverSocket(int fd) : fd_(fd) {}

    int fd_ = -1;
};

}  // namespace lumaris::native
