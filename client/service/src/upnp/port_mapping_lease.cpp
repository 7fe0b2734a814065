/*
 * Marks port mappings with a random ownership text and later removes those that still count as
 * ours. Releasing a lease and rolling back an allocation both walk the forwards from the newest,
 * look up each slot on the gateway and delete it only when it is ours, all under one deadline.
 * Release reports whether the whole set is settled, while rollback just logs what it has to leave.
 */
#include "upnp/port_mapping_lease.hpp"

#include <array>
#include <cstdint>
#include <ranges>

#include "gamestream/random_bytes.hpp"
#include "native_log.hpp"
#include "upnp/upnp_actions.hpp"

namespace lumaris::service::upnp {

namespace {

constexpr std::size_t kOwnershipTokenSize = 16;

}  // namespace

std::optional<std::string> new_mapping_description() {
    std::array<std::uint8_t, kOwnershipTokenSize> token{};
    // Without random bytes the description could no longer tell the mappings of two hosts apart,
    // so none is made.
    if (!random_bytes(token)) return std::nullopt;
    constexpr char kHex[] = "0123456789abcdef";
    std::string description = "Lumaris Remote GS ";
    for (const auto byte : token) {
        // The high half goes first: 0x4f becomes "4f", and the 16 bytes add 32 characters.
        description.push_back(kHex[byte >> 4]);
        description.push_back(kHex[byte & 0x0f]);
    }
    return description;
}

bool PortMappingLease::release_until(const Deadline& deadline) const {
    bool complete = true;
    for (const auto& forward : std::views::reverse(forwards)) {
        // Forwards not yet looked at may still exist, so running out of time is a failure even
        // when each earlier one went.
        if (deadline.passed()) return false;
        const auto slot = mapping_slot_until(control, lan_ip, forward, description, deadline);
        const auto protocol = debug_name(forward.protocol);
        // The delete request names only the external port and protocol, not the owner, so
        // ownership has to be looked up right before it.
        if (is_ours(slot)) {
            if (!delete_mapping_until(control, forward.external_port, forward.protocol, deadline)) {
                log::warn(kLogTarget, "UPnP: failed to release owned external {}/{}", forward.external_port, protocol);
                complete = false;
            }
        } else if (slot == MappingSlot::Foreign) {
            log::info(kLogTarget, "UPnP: external {}/{} changed owner before release; leaving it untouched",
                      forward.external_port, protocol);
        } else if (slot == MappingSlot::Unverifiable) {
            log::warn(kLogTarget, "UPnP: could not verify external {}/{} before release; leaving it untouched",
                      forward.external_port, protocol);
            complete = false;
        }
    }
    // A free slot takes none of the branches above: that forward is already gone and does not
    // spoil the result.
    return complete;
}

void rollback_created_mappings_until(const Control& control, const boost::asio::ip::address_v4& lan_ip,
                                     std::span<const PortForward> created, std::string_view description,
                                     const Deadline& deadline) {
    for (const auto& forward : std::views::reverse(created)) {
        if (deadline.passed()) {
            log::warn(kLogTarget, "UPnP: rollback deadline reached; finite mappings will expire");
            return;
        }
        const auto slot = mapping_slot_until(control, lan_ip, forward, description, deadline);
        const auto protocol = debug_name(forward.protocol);
        if (is_ours(slot)) {
            if (!delete_mapping_until(control, forward.external_port, forward.protocol, deadline)) {
                // A failed delete does not end the loop, so older forwards still get their turn
                // while time remains.
                log::warn(kLogTarget, "UPnP: failed to roll back external {}/{}", forward.external_port, protocol);
            }
        } else if (slot != MappingSlot::Free) {
            log::warn(kLogTarget,
                      "UPnP: ownership changed or became unverifiable while rolling back external {}/{}; leaving it "
                      "untouched",
                      forward.external_port, protocol);
        }
    }
}

}  // namespace lumaris::service::upnp
