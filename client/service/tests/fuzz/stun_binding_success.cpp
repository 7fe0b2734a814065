#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "gamestream/stun_message.hpp"

namespace stun = lumaris::service::gamestream::stun;

// The first 12 bytes are the request's transaction id, the rest is the datagram received.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    stun::TransactionId id{};
    const std::size_t id_bytes = std::min(size, id.size());
    std::copy_n(data, id_bytes, id.begin());
    const std::span<const std::uint8_t> datagram(data + id_bytes, size - id_bytes);
    if (const auto mapped = stun::parse_binding_success(datagram, id)) {
        if (mapped->port() == 0) __builtin_trap();
    }
    (void)stun::parse_xor_mapped_address(datagram, id);
    return 0;
}
