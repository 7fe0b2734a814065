#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "upnp/upnp_deadline.hpp"
#include "upnp/upnp_soap.hpp"
#include "upnp/upnp_types.hpp"

// The four gateway actions this host uses, each one blocking transaction under a deadline.
namespace lumaris::service::upnp {

inline constexpr std::uint32_t kMappingLeaseSeconds = 600;

// The gateway's external address text; nothing for no answer, another status or an empty text.
std::optional<std::string> request_external_ip_until(const Control& control, const Deadline& deadline);

// The state of `forward`'s external port and protocol, read against what a mapping of ours
// with `description` to `lan_ip` looks like.
MappingSlot mapping_slot_until(const Control& control, const boost::asio::ip::address_v4& lan_ip,
                               const PortForward& forward, std::string_view description, const Deadline& deadline);

// Adds `forward` to `lan_ip` with a finite lease.
AddMappingResult add_mapping_result_until(const Control& control, const boost::asio::ip::address_v4& lan_ip,
                                          const PortForward& forward, std::string_view description,
                                          const Deadline& deadline);

// True when the gateway answered the deletion with a 2xx status.
bool delete_mapping_until(const Control& control, std::uint16_t external_port, Proto protocol,
                          const Deadline& deadline);

}  // namespace lumaris::service::upnp
