#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "upnp/upnp_deadline.hpp"
#include "upnp/upnp_types.hpp"

namespace lumaris::service::upnp {

// "Lumaris Remote GS " and a fresh 16-byte ownership token in lower-case hex; nothing when the
// random source fails. Only mappings that carry exactly this text count as ours.
std::optional<std::string> new_mapping_description();

// One acquired set of forwards on one gateway, under one ownership description.
struct PortMappingLease {
    Control control;
    std::string description;
    boost::asio::ip::address_v4 lan_ip;
    std::string external_ip;
    std::vector<PortForward> forwards;  // in creation order

    // Deletes, from the last created to the first, every forward that is still ours; a forward
    // that changed owner is left alone. True when every forward is known to be gone or foreign.
    bool release_until(const Deadline& deadline) const;
};

// Undoes a partial or abandoned allocation, from the last created mapping to the first: only
// mappings still ours are deleted. What the deadline leaves expires with its lease.
void rollback_created_mappings_until(const Control& control, const boost::asio::ip::address_v4& lan_ip,
                                     std::span<const PortForward> created, std::string_view description,
                                     const Deadline& deadline);

}  // namespace lumaris::service::upnp
