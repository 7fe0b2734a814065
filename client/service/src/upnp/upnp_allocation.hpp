#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "gamestream_transport/port_block.hpp"
#include "upnp/gamestream_public_endpoints.hpp"
#include "upnp/port_mapping_lease.hpp"
#include "upnp/upnp_candidate_sets.hpp"
#include "upnp/upnp_deadline.hpp"
#include "upnp/upnp_types.hpp"

// Acquiring one complete set of four forwards, all or nothing: a set whose slots are not all
// free is passed over, and whatever a failed attempt created is rolled back.
namespace lumaris::service::upnp {

inline constexpr std::chrono::seconds kAcquisitionBudget{5};

struct AcquiredMapping {
    PortMappingLease lease;
    GameStreamPublicEndpoints endpoints;
};

// Tries the sets in order; the forwards of the first set mapped whole, or nothing. `external_ip`
// only names the gateway's address in the log.
std::optional<std::vector<PortForward>> allocate_with_control(const Control& control,
                                                              const boost::asio::ip::address_v4& lan_ip,
                                                              std::span<const PortSet> sets,
                                                              std::string_view description,
                                                              std::string_view external_ip, const Deadline& deadline);

// With a gateway already found: its external address, the allocation, and the public endpoints
// of the forwards to `internal`; forwards behind an address that is not public are released.
std::optional<AcquiredMapping> acquire_with_control(const Control& control, const boost::asio::ip::address_v4& lan_ip,
                                                    const PortBlock& internal, std::span<const PortSet> sets,
                                                    std::string description, const Deadline& deadline);

// The whole acquisition under one 5 s deadline: a new ownership token, the gateway by SSDP,
// then `acquire_with_control`. Setting `abandoned` ends the search for a gateway at once; once
// one answered, the forwards are made or rolled back within the deadline.
std::optional<AcquiredMapping> acquire_gamestream_mapping(const boost::asio::ip::address_v4& lan_ip,
                                                          const PortBlock& internal, std::span<const PortSet> sets,
                                                          std::shared_ptr<const Clock> clock = system_clock(),
                                                          AbandonFlag abandoned = nullptr);

}  // namespace lumaris::service::upnp
