// The receiver's JSON documents and the socket address of its snapshot, from arbitrary text.
// The first byte chooses what the rest is read as.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gamestream_video_receiver/receiver_documents.hpp"
#include "gamestream_video_receiver/receiver_stats.hpp"

using namespace lumaris::native;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            if (const auto config = parse_receiver_config(text)) {
                (void)config->max_buffered_video_bytes;
            }
            break;
        case 1:
            (void)parse_receiver_command(text);
            break;
        default:
            if (const auto address = parse_ipv4_socket_address(text)) {
                const auto again =
                    parse_ipv4_socket_address(format_ipv4_socket_address(address->first, address->second));
                if (again != address) __builtin_trap();
            }
            break;
    }
    return 0;
}
