/*
 * Turns a candidate list of port sets into one set of forwards on the gateway and the public
 * endpoints that belong to them. Control runs from acquire_gamestream_mapping, which starts the
 * time limit and finds the gateway, through acquire_with_control, which asks for the external
 * address, to allocate_with_control, which walks the sets. A SetAttempt inspects, adds and reads
 * back one set, and its SetOutcome decides whether the walk continues. The description marks
 * forwards as this host's, so inspection, rollback and the final lease must share the same one.
 */
#include "upnp/upnp_allocation.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

#include "native_log.hpp"
#include "upnp/upnp_actions.hpp"
#include "upnp/upnp_address.hpp"
#include "upnp/upnp_discovery.hpp"

namespace lumaris::service::upnp {

namespace {

using boost::asio::ip::address_v4;

// What one step of trying a set leads to.
enum class SetOutcome { GoOn, TryNextSet, GiveUp };

std::string forwards_text(std::span<const PortForward> forwards) {
    std::string text = "[";
    for (const auto& forward : forwards) {
        // Before the first forward the text holds just the bracket, so the separator starts with
        // the second.
        if (text.size() > 1) text += ", ";
        text += std::to_string(forward.external_port) + "/" + std::string(debug_name(forward.protocol)) + "->" +
                std::to_string(forward.internal_port);
    }
    return text + "]";
}

// Compares each pair once. The same port number under TCP and UDP is two different slots, not a
// duplicate.
bool names_a_slot_twice(const PortSet& set) {
    for (auto first = set.begin(); first != set.end(); ++first) {
        for (auto second = std::next(first); second != set.end(); ++second) {
            if (first->external_port == second->external_port && first->protocol == second->protocol) return true;
        }
    }
    return false;
}

// Holds references and a view only, so it must not outlive the arguments of allocate_with_control.
struct SetAttempt {
    const Control& control;
    const address_v4& lan_ip;
    std::string_view description;
    const Deadline& deadline;

    MappingSlot slot(const PortForward& forward) const {
        return mapping_slot_until(control, lan_ip, forward, description, deadline);
    }
    void roll_back(std::span<const PortForward> created) const {
        rollback_created_mappings_until(control, lan_ip, created, description, deadline);
    }

    // Every slot must be free before anything is added.
    SetOutcome inspect(const PortSet& set) const {
        for (const auto& forward : set) {
            const auto state = slot(forward);
            if (state == MappingSlot::Free) continue;
            // An occupied slot rules out this set alone. An unverifiable one says nothing about
            // the slot and ends the whole allocation; nothing has been added yet, so neither case
            // needs a rollback.
            if (state != MappingSlot::Unverifiable) return SetOutcome::TryNextSet;
            log::info(kLogTarget, "UPnP: could not inspect external {}/{}; aborting allocation", forward.external_port,
                      debug_name(forward.protocol));
            return SetOutcome::GiveUp;
        }
        return SetOutcome::GoOn;
    }

    SetOutcome add_all(const PortSet& set) const {
        // Collects what this attempt has put on the gateway, so that each exit short of success
        // can roll back those forwards and no others.
        std::vector<PortForward> created;
        for (const auto& forward : set) {
            const auto result = add_mapping_result_until(control, lan_ip, forward, description, deadline);
            if (result == AddMappingResult::Added) {
                created.push_back(forward);
                continue;
            }
            // A gateway may have taken the forward although it answered with an error.
            if (is_ours(slot(forward))) created.push_back(forward);
            const auto protocol = debug_name(forward.protocol);
            // A conflict concerns this one slot, so another set may still work. Any other failure
            // ends the allocation. If the third forward fails, the first two are rolled back, and
            // the third as well when it reads back as ours.
            if (result == AddMappingResult::Conflict) {
                log::info(kLogTarget, "UPnP: external {}/{} was claimed during allocation", forward.external_port,
                          protocol);
                roll_back(created);
                return SetOutcome::TryNextSet;
            }
            log::info(kLogTarget, "UPnP: AddPortMapping failed for external {}/{} -> internal {}; aborting allocation",
                      forward.external_port, protocol, forward.internal_port);
            roll_back(created);
            return SetOutcome::GiveUp;
        }
        // An accepted addition is not proof enough: each slot is read again once all are added,
        // and must show our mapping with a finite lease. One slot that differs undoes the whole
        // set.
        if (!std::ranges::all_of(set,
                                 [this](const auto& forward) { return slot(forward) == MappingSlot::OursFinite; })) {
            log::warn(kLogTarget,
                      "UPnP: forwarding-set ownership changed during allocation; rolling back owned additions");
            roll_back(created);
            return SetOutcome::TryNextSet;
        }
        return SetOutcome::GoOn;
    }
};

std::optional<GameStreamPublicEndpoints> public_endpoints(const address_v4& external,
                                                          std::span<const PortForward> forwards,
                                                          const PortBlock& internal) {
    // Looks up the external port by internal port and protocol together, because a TCP and a UDP
    // forward may share a number.
    const auto external_port = [forwards](std::uint16_t internal_port, Proto protocol) -> std::optional<std::uint16_t> {
        const auto found = std::ranges::find_if(forwards, [&](const PortForward& forward) {
            return forward.internal_port == internal_port && forward.protocol == protocol;
        });
        if (found == forwards.end()) return std::nullopt;
        return found->external_port;
    };
    const auto nvhttp = external_port(internal.nvhttp_tcp, Proto::Tcp);
    const auto video = external_port(internal.video_udp, Proto::Udp);
    const auto control = external_port(internal.control_udp, Proto::Udp);
    const auto audio = external_port(internal.audio_udp, Proto::Udp);
    // The endpoints are useful only as a complete group, so a single missing forward yields
    // nothing.
    if (!nvhttp || !video || !control || !audio) return std::nullopt;
    return GameStreamPublicEndpoints{.nvhttp = {external, *nvhttp},
                                     .video = {external, *video},
                                     .control = {external, *control},
                                     .audio = {external, *audio}};
}

}  // namespace

std::optional<std::vector<PortForward>> allocate_with_control(const Control& control, const address_v4& lan_ip,
                                                              std::span<const PortSet> sets,
                                                              std::string_view description,
                                                              std::string_view external_ip, const Deadline& deadline) {
    const SetAttempt attempt{.control = control, .lan_ip = lan_ip, .description = description, .deadline = deadline};
    for (const auto& set : sets) {
        // Stops a new set from being started too late; the steps within a set receive the same
        // deadline themselves.
        if (deadline.passed()) {
            log::info(kLogTarget, "UPnP: GameStream allocation deadline reached");
            return std::nullopt;
        }
        // Inspection would find both entries free, as nothing is added yet, and the second
        // addition would then collide with the first.
        if (names_a_slot_twice(set)) continue;
        auto outcome = attempt.inspect(set);
        if (outcome == SetOutcome::GoOn) outcome = attempt.add_all(set);
        if (outcome == SetOutcome::GiveUp) return std::nullopt;
        if (outcome == SetOutcome::TryNextSet) continue;
        log::info(kLogTarget, "UPnP: atomically mapped external {} ports {} -> {} (GameStream directly reachable)",
                  external_ip, forwards_text(set), lan_ip.to_string());
        return std::vector<PortForward>(set.begin(), set.end());
    }
    log::info(kLogTarget, "UPnP: no complete GameStream port set could be mapped");
    return std::nullopt;
}

std::optional<AcquiredMapping> acquire_with_control(const Control& control, const address_v4& lan_ip,
                                                    const PortBlock& internal, std::span<const PortSet> sets,
                                                    std::string description, const Deadline& deadline) {
    auto external_ip = request_external_ip_until(control, deadline);
    // An all-zero address counts as no address. Returning here, before any forward exists, leaves
    // nothing to release.
    if (!external_ip || *external_ip == "0.0.0.0") {
        log::info(kLogTarget, "UPnP: GetExternalIPAddress failed");
        return std::nullopt;
    }
    auto forwards = allocate_with_control(control, lan_ip, sets, description, *external_ip, deadline);
    if (!forwards) return std::nullopt;

    // The lease is built before the address is judged, so that the forwards already made can be
    // released if no endpoints result. The description can be moved only now, because the
    // allocation used it as a view.
    PortMappingLease lease{.control = control,
                           .description = std::move(description),
                           .lan_ip = lan_ip,
                           .external_ip = *external_ip,
                           .forwards = std::move(*forwards)};
    boost::system::error_code error;
    const auto external = boost::asio::ip::make_address_v4(*external_ip, error);
    // Text that does not parse is treated like an address that is not public, except that the log
    // line below is skipped.
    const bool routable = !error && is_public_ipv4(external);
    if (!error && !routable) {
        log::info(kLogTarget, "UPnP: router external IP {} is not publicly routable", *external_ip);
    }
    auto endpoints = routable ? public_endpoints(external, lease.forwards, internal) : std::nullopt;
    if (!endpoints) {
        lease.release_until(deadline);
        return std::nullopt;
    }
    return AcquiredMapping{.lease = std::move(lease), .endpoints = *endpoints};
}

std::optional<AcquiredMapping> acquire_gamestream_mapping(const address_v4& lan_ip, const PortBlock& internal,
                                                          std::span<const PortSet> sets,
                                                          std::shared_ptr<const Clock> clock, AbandonFlag abandoned) {
    // The budget starts before the search, so time spent finding the gateway is taken from the
    // time left for mapping.
    const auto deadline = Deadline::after(std::move(clock), kAcquisitionBudget);
    auto description = new_mapping_description();
    if (!description) return std::nullopt;
    // Only the search gets the flag. `deadline` itself stays without it, so setting the flag later
    // cannot cut short a rollback that is under way.
    const auto control = discover_control_url_until(lan_ip, deadline.abandoned_when(abandoned));
    if (!control) {
        // An abandoned search says nothing about the network, so the missing gateway is logged
        // only when the flag is null or unset.
        if (!abandoned || !abandoned->load()) {
            log::info(kLogTarget, "UPnP: no IGD discovered (SSDP, via {})", lan_ip.to_string());
        }
        return std::nullopt;
    }
    log::info(kLogTarget, "UPnP: IGD control endpoint {}", control->control_url);
    return acquire_with_control(*control, lan_ip, internal, sets, std::move(*description), deadline);
}

}  // namespace lumaris::service::upnp
