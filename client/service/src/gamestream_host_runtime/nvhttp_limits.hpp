#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace lumaris::service {

inline constexpr std::size_t kMaxNvHttpConnections = 16;
// So that one peer cannot hold every place.
inline constexpr std::size_t kMaxNvHttpConnectionsPerSource = 4;
inline constexpr std::size_t kNvHttpReadStep = 1024;
// The request head with its blank line.
inline constexpr std::size_t kMaxNvHttpHead = 16384;
inline constexpr std::size_t kMaxNvHttpRequestLine = 4096;
// The blank line that ends a request head.
inline constexpr std::string_view kNvHttpHeadEnd = "\r\n\r\n";

// How long a connection may take for each phase; tests shorten them.
struct NvHttpTimeLimits {
    std::chrono::steady_clock::duration handshake = std::chrono::seconds(5);
    std::chrono::steady_clock::duration request_head = std::chrono::seconds(5);
    // Writing the reply and the close-notify.
    std::chrono::steady_clock::duration reply = std::chrono::seconds(5);
};

}  // namespace lumaris::service
