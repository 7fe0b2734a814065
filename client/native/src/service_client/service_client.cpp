/*
 * Talks to a capture service over a loopback TCP connection. Commands and responses travel as a
 * four-byte little-endian length and a body, and a frame response is followed by its raw data.
 * connect comes first, then start_capture, after which poll_frame reads at most one message per
 * call and returns the newest frame. Frames that arrive while a command awaits its answer are
 * stored on the way. Nothing in the stream marks where a message begins, so a read that breaks off
 * inside one closes the connection. Between calls the receive timeout is the idle one.
 */
#include "service_client/service_client.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "native_log.hpp"

namespace lumaris::native {
namespace {

namespace log = service::log;
namespace protocol = service_protocol;
using Kind = ServiceClientError::Kind;
using std::chrono::milliseconds;

constexpr char kTarget[] = "lumaris_native::service_client";
constexpr milliseconds kConnectLimit{2000};
// The receive limits apply to one recv, not to a whole message, so data that keeps trickling in
// can take longer. The idle one is roughly how long poll_frame blocks when nothing arrives.
constexpr milliseconds kIdleReceive{100};
constexpr milliseconds kResponseReceive{5000};
constexpr milliseconds kFrameDataReceive{500};
constexpr milliseconds kSendLimit{5000};

std::string system_text(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

timeval to_timeval(milliseconds timeout) {
    return {.tv_sec = static_cast<time_t>(timeout.count() / 1000),
            .tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
}

// A connected blocking socket, or the system's text of the failure.
std::expected<int, std::string> open_connection(std::uint16_t port, milliseconds limit) {
    // Starts non-blocking so that poll can bound the wait for the connection, instead of the
    // system's own connect timeout.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(system_text(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int error = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            pollfd writable{fd, POLLOUT, 0};
            const int ready = poll(&writable, 1, static_cast<int>(limit.count()));
            // Becoming writable only means that the attempt has ended. SO_ERROR then replaces
            // EINPROGRESS in `error` with the outcome: 0 when connected, else the reason.
            socklen_t length = sizeof(error);
            if (ready == 0) {
                error = ETIMEDOUT;
            } else if (ready < 0) {
                error = errno;
            } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                error = errno;
            }
        }
    }
    // Back to blocking, since the send and receive timeouts set later, and the loops that rely on
    // them, need blocking calls.
    if (error == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) error = errno;
    if (error != 0) {
        close(fd);
        return std::unexpected(system_text(error));
    }
    return fd;
}

}  // namespace

// Does nothing when already connected. The members change only after the new socket is open, so a
// failed attempt leaves them as they were.
std::expected<void, ServiceClientError> ServiceClient::connect() {
    if (connected_) return {};
    auto opened = open_connection(port_, kConnectLimit);
    if (!opened) return std::unexpected(ServiceClientError::of(Kind::ConnectFailed, opened.error()));
    close_socket();
    socket_ = *opened;
    set_receive_timeout(kIdleReceive);
    const timeval send_limit = to_timeval(kSendLimit);
    setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof(send_limit));
    // A command is written as prefix and body in two sends; without this option, Nagle's algorithm
    // could hold the body back until the prefix is acknowledged.
    const int on = 1;
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    connected_ = true;
    log::info(kTarget, "Connected to capture service");
    return {};
}

std::expected<protocol::CaptureStarted, ServiceClientError> ServiceClient::start_capture(std::uint32_t fps) {
    if (!connected_) return std::unexpected(ServiceClientError::of(Kind::NotConnected));
    if (auto sent = send_command(protocol::StartCapture{fps}); !sent) return std::unexpected(sent.error());
    auto response = read_response();
    if (!response) return std::unexpected(response.error());
    if (const auto* started = std::get_if<protocol::CaptureStarted>(&*response)) {
        capturing_ = true;
        log::info(kTarget, "Service capture started: {}x{}", started->width, started->height);
        return *started;
    }
    // A refusal arrives as a complete message, so the connection stays open and in step.
    if (const auto* error = std::get_if<protocol::Error>(&*response)) {
        return std::unexpected(ServiceClientError::of(Kind::Service, error->message));
    }
    return std::unexpected(ServiceClientError::of(Kind::UnexpectedResponse));
}

// Frames still under way are consumed by read_response before the answer is found. A failed stop
// leaves capturing_ set unless the connection was dropped.
std::expected<void, ServiceClientError> ServiceClient::stop_capture() {
    if (!connected_) return std::unexpected(ServiceClientError::of(Kind::NotConnected));
    if (auto sent = send_command(protocol::StopCapture{}); !sent) return std::unexpected(sent.error());
    auto response = read_response();
    if (!response) return std::unexpected(response.error());
    if (std::holds_alternative<protocol::CaptureStopped>(*response)) {
        capturing_ = false;
        log::info(kTarget, "Service capture stopped");
        return {};
    }
    if (const auto* error = std::get_if<protocol::Error>(&*response)) {
        return std::unexpected(ServiceClientError::of(Kind::Service, error->message));
    }
    return std::unexpected(ServiceClientError::of(Kind::UnexpectedResponse));
}

// Returns the same frame again when nothing new has come, and null before the first. A timeout
// between messages leaves the connection as it is; a message broken off halfway ends it, and as
// disconnect also clears the frame, the result is then null.
std::shared_ptr<const ServiceFrame> ServiceClient::poll_frame() {
    if (!connected_ || !capturing_) return nullptr;
    if (auto body = read_message(Kind::ReadLengthFailed, Kind::ReadResponseFailed); !body) {
        if (body.error().misaligned) {
            log::warn(kTarget, "Dropping the capture service connection: {}", body.error().error.message());
            disconnect();
        }
    } else if (auto response = protocol::decode(*body); response) {
        // Other responses, and bodies that do not decode, are skipped: they were read to the end,
        // so the stream is still in step.
        if (const auto* frame = std::get_if<protocol::Frame>(&*response)) read_frame_data(*frame, kIdleReceive);
    }
    return latest_frame_;
}

void ServiceClient::disconnect() {
    close_socket();
    connected_ = false;
    capturing_ = false;
    latest_frame_.reset();
    log::info(kTarget, "Disconnected from capture service");
}

std::expected<void, ServiceClientError> ServiceClient::send_command(const protocol::Command& command) {
    if (socket_ < 0) return std::unexpected(ServiceClientError::of(Kind::NotConnected));
    const std::string body = protocol::encode(command);
    const auto length = static_cast<std::uint32_t>(body.size());
    // Least significant byte first: a body of 300 bytes (0x012C) gets the prefix 2C 01 00 00.
    const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                    static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
    const auto write_all = [this](const void* data, std::size_t size) -> std::expected<void, std::string> {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        while (size > 0) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
            // peer into EPIPE; otherwise SIGPIPE would by default end the process.
            const ssize_t sent = send(socket_, bytes, size, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) return std::unexpected(system_text(sent < 0 ? errno : EPIPE));
            bytes += sent;
            size -= static_cast<std::size_t>(sent);
        }
        return {};
    };
    if (auto written = write_all(prefix, sizeof(prefix)); !written) {
        return std::unexpected(ServiceClientError::of(Kind::WriteLengthFailed, written.error()));
    }
    if (auto written = write_all(body.data(), body.size()); !written) {
        return std::unexpected(ServiceClientError::of(Kind::WriteCommandFailed, written.error()));
    }
    return {};
}

std::expected<protocol::Response, ServiceClientError> ServiceClient::read_response() {
    if (socket_ < 0) return std::unexpected(ServiceClientError::of(Kind::NotConnected));
    // Each way out below must set the idle timeout again, except where the connection has been
    // closed; otherwise the next poll_frame could block for 5 s.
    set_receive_timeout(kResponseReceive);
    // Frames pushed while capture runs may come first; they must not hold the answer back forever.
    const auto deadline = std::chrono::steady_clock::now() + kResponseReceive;
    for (;;) {
        auto body = read_message(Kind::ReadLengthFailed, Kind::ReadResponseFailed);
        if (!body) {
            if (body.error().misaligned) {
                disconnect();
            } else {
                set_receive_timeout(kIdleReceive);
            }
            return std::unexpected(body.error().error);
        }
        auto response = protocol::decode(*body);
        if (response) {
            if (const auto* frame = std::get_if<protocol::Frame>(&*response)) {
                // Restores the response timeout because the loop may go on waiting. On failure the
                // connection is already closed, so no timeout is left to reset.
                if (!read_frame_data(*frame, kResponseReceive)) {
                    return std::unexpected(ServiceClientError::of(Kind::ReadResponseFailed, "frame data incomplete"));
                }
                if (std::chrono::steady_clock::now() < deadline) continue;
                set_receive_timeout(kIdleReceive);
                return std::unexpected(ServiceClientError::of(Kind::ReadResponseFailed, system_text(ETIMEDOUT)));
            }
        }
        set_receive_timeout(kIdleReceive);
        if (!response) return std::unexpected(ServiceClientError::of(Kind::ParseFailed, response.error()));
        return std::move(*response);
    }
}

std::expected<std::string, ServiceClient::MessageFailure> ServiceClient::read_message(Kind length_failure,
                                                                                      Kind body_failure) {
    std::uint8_t prefix[4];
    if (auto read = read_exact(prefix, sizeof(prefix)); !read) {
        return std::unexpected(
            MessageFailure{read.error().misaligned, ServiceClientError::of(length_failure, read.error().reason)});
    }
    // The last byte is widened first, since a value of 128 or more shifted by 24 does not fit a
    // signed int.
    const std::uint32_t length = prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) | (std::uint32_t{prefix[3]} << 24);
    if (length == 0 || length > protocol::kMaxBodyLength) {
        // Marked misaligned: without a usable length there is no telling where the next message
        // begins.
        return std::unexpected(MessageFailure{
            true, ServiceClientError::of(body_failure, "message length " + std::to_string(length) + " outside 1.." +
                                                           std::to_string(protocol::kMaxBodyLength))});
    }
    std::string body(length, '\0');
    if (auto read = read_exact(reinterpret_cast<std::uint8_t*>(body.data()), length); !read) {
        // The prefix is already consumed, so even a body of which no byte came counts as
        // misaligned.
        return std::unexpected(MessageFailure{true, ServiceClientError::of(body_failure, read.error().reason)});
    }
    return body;
}

std::expected<void, ServiceClient::ReadFailure> ServiceClient::read_exact(std::uint8_t* into, std::size_t length) {
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = recv(socket_, into + got, length - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const std::string reason = n == 0 ? std::string("unexpected end of file") : system_text(errno);
        // Misaligned when part of the bytes came: a timeout after 2 of 4 prefix bytes loses the
        // message boundary, one after 0 bytes does not.
        return std::unexpected(ReadFailure{got > 0, reason});
    }
    return {};
}

// Reads the data_len raw bytes that follow a frame message. Each false return has already
// disconnected, because unread data would otherwise be taken for the next length prefix; callers
// must not go on reading after it.
bool ServiceClient::read_frame_data(const protocol::Frame& header, milliseconds restore_timeout) {
    if (header.data_len == 0 || header.data_len > protocol::kMaxFrameDataLength) {
        log::warn(kTarget, "Dropping the capture service connection: frame of {} bytes", header.data_len);
        disconnect();
        return false;
    }
    std::vector<std::uint8_t> data;
    try {
        data.resize(header.data_len);
    } catch (const std::bad_alloc&) {
        log::warn(kTarget, "Dropping the capture service connection: no memory for a frame of {} bytes",
                  header.data_len);
        disconnect();
        return false;
    }
    set_receive_timeout(kFrameDataReceive);
    if (auto read = read_exact(data.data(), data.size()); !read) {
        log::warn(kTarget, "Dropping the capture service connection: frame data incomplete: {}", read.error().reason);
        disconnect();
        return false;
    }
    set_receive_timeout(restore_timeout);
    // A new object for each frame, so one that a caller still holds is not overwritten.
    latest_frame_ = std::make_shared<const ServiceFrame>(ServiceFrame{.data = std::move(data),
                                                                      .timestamp_us = header.timestamp_us,
                                                                      .width = header.width,
                                                                      .height = header.height,
                                                                      .stride = header.stride});
    return true;
}

void ServiceClient::set_receive_timeout(milliseconds timeout) {
    if (socket_ < 0) return;
    const timeval limit = to_timeval(timeout);
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
}

void ServiceClient::close_socket() {
    if (socket_ >= 0) close(socket_);
    socket_ = -1;
}

// Only tests that something accepts connections on the port: no command is sent, and `limit`
// bounds the wait.
bool service_is_running(std::uint16_t port, milliseconds limit) {
    auto opened = open_connection(port, limit);
    if (!opened) return false;
    close(*opened);
    return true;
}

}  // namespace lumaris::native
