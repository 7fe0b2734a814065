/*
 * Gives the UDP refusals their own Boost error category, so a UdpError can travel as an error_code
 * with a fixed text. Each code also maps to a portable errc condition, which lets callers test for
 * a kind of failure without knowing the enum.
 */
#include "gamestream/udp_error.hpp"

#include <boost/system/errc.hpp>

#include <string>

namespace lumaris::service::gamestream::udp {

namespace {

class UdpErrorCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "gamestream_udp"; }

    std::string message(int value) const override {
        switch (static_cast<UdpError>(value)) {
            case UdpError::RequiresIpv4:
                return "source-preserving UDP requires IPv4";
            case UdpError::InvalidSourceAddress:
                return "invalid UDP source address";
            case UdpError::TruncatedDatagram:
                return "truncated UDP datagram or source metadata";
            case UdpError::InvalidPacketInfoLength:
                return "invalid IPv4 packet info length";
            case UdpError::InvalidUnicastDestination:
                return "invalid unicast UDP destination";
            case UdpError::SourceMetadataMissing:
                return "IPv4 source metadata was not supplied";
            case UdpError::AdvertisedSourceGone:
                return "advertised UDP source no longer belongs to a local interface";
        }
        // Reached only for a number that is no enumerator, such as 0, since the enum starts at 1.
        return "unknown GameStream UDP error";
    }

    // The route refusal means an address that is gone; everything else is data that cannot be used.
    boost::system::error_condition default_error_condition(int value) const noexcept override {
        // Makes such a code compare equal to errc::address_not_available, as the system's own
        // error for a missing address does.
        if (static_cast<UdpError>(value) == UdpError::AdvertisedSourceGone) {
            return boost::system::errc::make_error_code(boost::system::errc::address_not_available)
                .default_error_condition();
        }
        return boost::system::errc::make_error_code(boost::system::errc::bad_message).default_error_condition();
    }
};

}  // namespace

const boost::system::error_category& udp_error_category() noexcept {
    // Categories are told apart by identity, so every code has to refer to this one instance,
    // built on first use.
    static const UdpErrorCategory category;
    return category;
}

}  // namespace lumaris::service::gamestream::udp
