#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "upnp/gamestream_port_mapping_lease.hpp"
#include "upnp/port_mapping_lease.hpp"
#include "upnp/supervisor_clock.hpp"
#include "upnp/upnp_allocation.hpp"
#include "upnp/upnp_deadline.hpp"

// The supervisor thread "lumaris-gs-upnp": between passes it sleeps 120 s while the forwards
// are healthy and the retry period otherwise. Each pass renews or repairs the forwards in place,
// re-acquires a whole new set when that cannot work, and publishes the public endpoints while
// healthy. A gateway that stays unreachable withdraws them only after 450 s.
namespace lumaris::service::upnp {

inline constexpr std::chrono::seconds kHealthyRecheckPeriod{120};
inline constexpr std::chrono::seconds kRetryPeriod{30};
inline constexpr std::chrono::seconds kPublicationGrace{450};
inline constexpr std::chrono::seconds kGatewayStepBudget{5};
inline constexpr char kSupervisorThreadName[] = "lumaris-gs-upnp";

enum class RenewalOutcome { Healthy, Lost, Transient };

struct RenewalStep {
    RenewalOutcome outcome = RenewalOutcome::Transient;
    boost::asio::ip::address_v4 external_ip;  // read in this step, when healthy
};

// One renewal: the external address, then each forward renewed (or re-added when it vanished),
// then every forward checked again. Lost means only a new set can help; transient, that the
// gateway could not be read or an add failed.
RenewalStep process_renewal_step(const PortMappingLease& lease, const Deadline& deadline);

struct SupervisorSetup {
    std::chrono::nanoseconds retry_period = kRetryPeriod;
    // A whole new acquisition, with a new ownership token; the flag is set once the lease is
    // being released.
    std::function<std::optional<AcquiredMapping>(AbandonFlag)> acquire;
    // The schedule between passes; the exchanges of a pass keep to real time.
    std::shared_ptr<SupervisorClock> clock = system_supervisor_clock();
};

// Publishes `mapping`'s endpoints, if any, and starts the supervisor with it. When no thread can
// be started, the mapping is released at once and the lease has no supervisor.
GameStreamPortMappingLease spawn_gamestream_mapping_supervisor(std::optional<AcquiredMapping> mapping,
                                                               SupervisorSetup setup);

// Starts the supervisor without forwards: its first pass acquires them at once, publishes them
// and logs whether they are ready, so that no caller waits for a gateway that may never answer.
// Without a thread the lease has no supervisor and publishes nothing.
GameStreamPortMappingLease start_gamestream_mapping_supervisor(SupervisorSetup setup);

}  // namespace lumaris::service::upnp
