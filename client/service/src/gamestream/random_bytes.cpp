#include "gamestream/random_bytes.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace lumaris::service {

namespace {
// Requests of this size are never cut short by the kernel once its pool is ready.
constexpr std::size_t kMaxRequest = 256;
}  // namespace

std::expected<void, CryptoError> random_bytes(std::span<std::uint8_t> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const std::size_t request = std::min(kMaxRequest, buffer.size() - filled);
        const ssize_t got = getrandom(buffer.data() + filled, request, 0);
        if (got < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            return std::unexpected(CryptoError::random_generation_failed(std::system_category().message(error)));
        }
        filled += static_cast<std::size_t>(got);
    }
    return {};
}

}  // namespace lumaris::service
