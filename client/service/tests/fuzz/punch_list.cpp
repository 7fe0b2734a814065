/*
 * Parses arbitrary bytes as a punch list and traps if the list exceeds its target limit or holds
 * an endpoint with port 0 or an unspecified address.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gamestream/punch.hpp"

namespace punch = lumaris::service::gamestream::punch;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto list = punch::parse_punch_list(std::string_view(reinterpret_cast<const char*>(data), size));
    if (list.size() > punch::kMaxTargetsPerChannel) __builtin_trap();
    for (const auto& endpoint : list) {
        if (endpoint.port() == 0 || endpoint.address().is_unspecified()) __builtin_trap();
    }
    return 0;
}
