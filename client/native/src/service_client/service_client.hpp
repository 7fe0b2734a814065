#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "service_client/service_client_error.hpp"
#include "service_client/service_protocol.hpp"

namespace lumaris::native {

// The last complete frame the service pushed; shared so that a caller can copy it after the
// client's lock is released.
struct ServiceFrame {
    std::vector<std::uint8_t> data;
    std::uint64_t timestamp_us = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
};

// A minimal blocking client of the local capture service at 127.0.0.1:`port`. Every receive is
// bounded (100 ms between commands, 5 s for a response, 500 ms for frame data) and every
// announced length is checked against the protocol's limits before anything is allocated. A
// message read only in part leaves the stream misaligned, so the client then disconnects.
// Not thread-safe: its owner serialises the calls.
class ServiceClient {
public:
    explicit ServiceClient(std::uint16_t port = service_protocol::kPort) : port_(port) {}
    ~ServiceClient() { close_socket(); }
    ServiceClient(const ServiceClient&) = delete;
    ServiceClient& operator=(const ServiceClient&) = delete;

    bool connected() const { return connected_; }
    bool capturing() const { return capturing_; }

    // Nothing to do when connected already.
    std::expected<void, ServiceClientError> connect();
    std::expected<service_protocol::CaptureStarted, ServiceClientError> start_capture(std::uint32_t fps);
    std::expected<void, ServiceClientError> stop_capture();
    // Reads at most one message the service pushed, then answers the latest frame (none while
    // not connected or not capturing).
    std::shared_ptr<const ServiceFrame> poll_frame();
    void disconnect();

private:
    // A failed read, and whether it left the stream between two messages.
    struct ReadFailure {
        bool misaligned = false;
        std::string reason;
    };
    struct MessageFailure {
        bool misaligned = false;
        ServiceClientError error;
    };

    std::expected<void, ServiceClientError> send_command(const service_protocol::Command& command);
    // One answer to a command: frames pushed before it are taken as the latest frame.
    std::expected<service_protocol::Response, ServiceClientError> read_response();
    std::expected<std::string, MessageFailure> read_message(ServiceClientError::Kind length_failure,
                                                            ServiceClientError::Kind body_failure);
    std::expected<void, ReadFailure> read_exact(std::uint8_t* into, std::size_t length);
    // False when the pixel bytes did not all arrive, which leaves the client disconnected.
    bool read_frame_data(const service_protocol::Frame& header, std::chrono::milliseconds restore_timeout);
    void set_receive_timeout(std::chrono::milliseconds timeout);
    void close_socket();

    const std::uint16_t port_;
    int socket_ = -1;
    bool connected_ = false;
    bool capturing_ = false;
    std::shared_ptr<const ServiceFrame> latest_frame_;
};

// Whether a TCP connection to 127.0.0.1:`port` opens within `limit`; it is closed at once.
bool service_is_running(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace lumaris::native
