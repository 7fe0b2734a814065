#include "upnp/upnp_address.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

namespace lumaris::service::upnp {

namespace {

// `network` must have no bits set beyond `prefix`, since the masked address is compared with it as
// it stands.
struct Range {
    std::uint32_t network;
    int prefix;

    bool contains(std::uint32_t address) const {
        const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
        return (address & mask) == network;
    }
};

constexpr std::uint32_t octets(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

constexpr std::array kNotPublic{
    Range{octets(0, 0, 0, 0), 8},      Range{octets(10, 0, 0, 0), 8},     Range{octets(100, 64, 0, 0), 10},
    Range{octets(127, 0, 0, 0), 8},    Range{octets(169, 254, 0, 0), 16}, Range{octets(172, 16, 0, 0), 12},
    Range{octets(192, 0, 0, 0), 24},   Range{octets(192, 0, 2, 0), 24},   Range{octets(192, 88, 99, 0), 24},
    Range{octets(192, 168, 0, 0), 16}, Range{octets(198, 18, 0, 0), 15},  Range{octets(198, 51, 100, 0), 24},
    Range{octets(203, 0, 113, 0), 24}, Range{octets(224, 0, 0, 0), 4},    Range{octets(240, 0, 0, 0), 4},
};

constexpr std::array kLan{
    Range{octets(10, 0, 0, 0), 8},
    Range{octets(172, 16, 0, 0), 12},
    Range{octets(192, 168, 0, 0), 16},
    Range{octets(169, 254, 0, 0), 16},
};

bool in_any(std::span<const Range> ranges, const boost::asio::ip::address_v4& address) {
    const auto value = address.to_uint();
    return std::ranges::any_of(ranges, [value](const Range& range) { return range.contains(value); });
}

}  // namespace

bool is_public_ipv4(const boost::asio::ip::address_v4& address) {
    return !in_any(kNotPublic, address);
}

bool is_private_or_link_local_ipv4(const boost::asio::ip::address_v4& address) {
    return in_any(kLan, address);
}

}  // namespace lumaris::service::upnp
