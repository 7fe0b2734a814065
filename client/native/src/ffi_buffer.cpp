/*
 * Copies bytes into malloc memory, because the C side releases them with free.
 */
#include "ffi_buffer.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace lumaris::native {

std::uint8_t* copy_to_c_buffer(std::span<const std::uint8_t> bytes, std::int32_t* out_length) {
    // Handled apart because malloc(0) may return either null or a pointer.
    if (bytes.empty()) {
        *out_length = 0;
        return nullptr;
    }
    // The length must fit the signed result: 2147483647 bytes pass, 2147483648 answer -1.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        *out_length = -1;
        return nullptr;
    }
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
    if (buffer == nullptr) {
        *out_length = -1;
        return nullptr;
    }
    std::memcpy(buffer, bytes.data(), bytes.size());
    *out_length = static_cast<std::int32_t>(bytes.size());
    return buffer;
}

}  // namespace lumaris::native
