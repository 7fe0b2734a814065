#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service_client/service_protocol.hpp"

// Input: one message body as the capture service would send it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto decoded =
        lumaris::native::service_protocol::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    // Whatever arrives decodes or is refused with a reason; nothing escapes as an exception.
    if (!decoded && decoded.error().empty()) __builtin_trap();
    return 0;
}
