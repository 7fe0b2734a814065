#pragma once

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace lumaris::service::gamestream::udp {

// Refusals of source-preserving UDP. They travel as error codes beside the operating system's
// own, so callers see one error type with its fixed text.
enum class UdpError {
    RequiresIpv4 = 1,
    InvalidSourceAddress,
    TruncatedDatagram,
    InvalidPacketInfoLength,
    InvalidUnicastDestination,
    SourceMetadataMissing,
    AdvertisedSourceGone,
};

const boost::system::error_category& udp_error_category() noexcept;

inline boost::system::error_code make_error_code(UdpError error) noexcept {
    return {static_cast<int>(error), udp_error_category()};
}

}  // namespace lumaris::service::gamestream::udp

template <>
struct boost::system::is_error_code_enum<lumaris::service::gamestream::udp::UdpError> : std::true_type {};
