/*
 * Reserves router ports in whole sets of four, checks who owns them and gives them back, against a
 * fake gateway and a hand-driven clock. The fixture holds the gateway, the clock and the candidate
 * sets; a test plants mappings or installs a script, then allocates, releases or rolls back.
 * Outcomes are read from the return value, from the mappings and requests recorded by the gateway,
 * and from the captured log. Request order matters as much as the result, since rollback and
 * release work backwards through the forwards.
 */
#include <gtest/gtest.h>
#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>

#include "captured_log.hpp"
#include "manual_clock.hpp"
#include "upnp/port_mapping_lease.hpp"
#include "upnp/upnp_allocation.hpp"
#include "upnp_fake_gateway.hpp"

namespace lumaris::service::upnp {
namespace {

using namespace std::chrono_literals;
using testing_support::CapturedLog;
using testing_support::FakeGateway;
using testing_support::GatewayReply;
using testing_support::GatewayRequest;
using testing_support::upnp_fault;

constexpr char kOurs[] = "Lumaris Remote GS 00112233445566778899aabbccddeeff";
constexpr char kOtherClient[] = "192.168.1.50";

class UpnpAllocation : public ::testing::Test {
protected:
    // Counts five seconds from the clock's reading at the moment of the call, so a script that
    // advances the clock by 10s during a request ends a running operation without real waiting.
    Deadline deadline() const { return Deadline::after(clock, 5s); }

    std::optional<std::vector<PortForward>> allocate() {
        return allocate_with_control(control, lan, sets, kOurs, "203.0.113.77", deadline());
    }
    std::optional<AcquiredMapping> acquire() {
        return acquire_with_control(control, lan, internal, sets, kOurs, deadline());
    }

    // Plants a mapping that passes as ours, for which client, internal port and description must
    // all match. A lease of 0 stands for a permanent mapping, the default 600 for one that
    // expires.
    void put_ours(const PortForward& forward, std::uint32_t lease = 600) {
        gateway.put_mapping(
            forward.external_port, std::string(wire_name(forward.protocol)),
            {.client = lan.to_string(), .internal_port = forward.internal_port, .description = kOurs, .lease = lease});
    }
    void put_foreign(const PortForward& forward) {
        gateway.put_mapping(forward.external_port, std::string(wire_name(forward.protocol)),
                            {.client = kOtherClient, .internal_port = forward.internal_port, .description = "game"});
    }
    bool has(const PortForward& forward) const {
        return gateway.mapping(forward.external_port, wire_name(forward.protocol)).has_value();
    }
    std::vector<std::uint16_t> ports_of(std::string_view action) const {
        std::vector<std::uint16_t> ports;
        for (const auto& request : gateway.requests()) {
            if (request.action == action) ports.push_back(request.external_port);
        }
        return ports;
    }
    // Answers `reply` to the first request of `action` for `port`; the gateway serves the rest.
    void fail_once(std::string_view action, std::uint16_t port, GatewayReply reply) {
        gateway.set_script([action = std::string(action), port, reply,
                            done = false](const GatewayRequest& request) mutable -> std::optional<GatewayReply> {
            // Action and port must both match, so reading a port does not use up a failure meant
            // for adding it.
            if (done || request.action != action || request.external_port != port) return std::nullopt;
            done = true;
            return reply;
        });
    }

    // Members are initialised in the order they are declared: `control` needs a live `gateway`,
    // and `sets` is computed from `lan` and `internal`, so none of these may move above what it
    // reads.
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
    FakeGateway gateway;
    Control control = gateway.control();
    boost::asio::ip::address_v4 lan = boost::asio::ip::make_address_v4("192.168.1.23");
    PortBlock internal = *PortBlock::from_index(0);
    // The first candidate for this address is 55989, 55998, 55999 and 56000 outside, leading to
    // 47989, 47998, 47999 and 48000 inside; the second lies 1000 higher outside.
    std::vector<PortSet> sets = map_gamestream_port_set(lan, internal);
};

TEST_F(UpnpAllocation, MapsTheFirstFreeSetWhole) {
    CapturedLog log(kLogTarget);
    const auto forwards = allocate();
    ASSERT_TRUE(forwards);
    EXPECT_TRUE(std::ranges::equal(*forwards, sets[0]));
    for (const auto& forward : sets[0]) {
        const auto mapping = gateway.mapping(forward.external_port, wire_name(forward.protocol));
        ASSERT_TRUE(mapping);
        EXPECT_EQ(mapping->client, "192.168.1.23");
        EXPECT_EQ(mapping->internal_port, forward.internal_port);
        EXPECT_EQ(mapping->description, kOurs);
        EXPECT_EQ(mapping->lease, 600u);
    }
    EXPECT_TRUE(
        log.contains("UPnP: atomically mapped external 203.0.113.77 ports [55989/Tcp->47989, "
                     "55998/Udp->47998, 55999/Udp->47999, 56000/Udp->48000] -> 192.168.1.23 (GameStream "
                     "directly reachable)"));
}

TEST_F(UpnpAllocation, ASetWithAnOccupiedSlotIsSkippedBeforeAnythingIsAdded) {
    put_foreign(sets[0][2]);
    const auto forwards = allocate();
    ASSERT_TRUE(forwards);
    EXPECT_TRUE(std::ranges::equal(*forwards, sets[1]));
    // No port of the first set appears here, though 55989 and 55998 were free: the slots are
    // inspected before the first add, so skipping a set needs no rollback.
    EXPECT_EQ(ports_of("AddPortMapping"), (std::vector<std::uint16_t>{56989, 56998, 56999, 57000}));
    EXPECT_EQ(gateway.mapping(55999, "UDP")->client, kOtherClient);
}

TEST_F(UpnpAllocation, AConflictRollsBackWhatWasAddedAndTriesTheNextSet) {
    // The adds run in order, so 55989 and 55998 exist when 55999 is refused. Fault 718 means a
    // conflict, which costs this set but leaves the following ones worth trying.
    fail_once("AddPortMapping", 55999, upnp_fault(718));
    CapturedLog log(kLogTarget);
    const auto forwards = allocate();
    ASSERT_TRUE(forwards);
    EXPECT_TRUE(std::ranges::equal(*forwards, sets[1]));
    EXPECT_FALSE(has(sets[0][0]));
    EXPECT_FALSE(has(sets[0][1]));
    EXPECT_EQ(ports_of("DeletePortMapping"), (std::vector<std::uint16_t>{55998, 55989})) << "last created first";
    EXPECT_TRUE(log.contains("UPnP: external 55999/Udp was claimed during allocation"));
}

TEST_F(UpnpAllocation, AGatewayOfPermanentLeasesOnlyEndsTheAllocationAfterRollingBack) {
    // Fault 725 ends everything, unlike 718: a gateway that grants permanent leases only would
    // refuse the next set as well. The add list below therefore stops at 55999.
    fail_once("AddPortMapping", 55999, upnp_fault(725));
    CapturedLog log(kLogTarget);
    EXPECT_FALSE(allocate());
    EXPECT_TRUE(gateway.mappings().empty());
    EXPECT_EQ(ports_of("AddPortMapping"), (std::vector<std::uint16_t>{55989, 55998, 55999}));
    EXPECT_TRUE(
        log.contains("UPnP: AddPortMapping failed for external 55999/Udp -> internal 47999; aborting allocation"));
}

TEST_F(UpnpAllocation, AForwardTheGatewayTookDespiteAnErrorIsRolledBackToo) {
    // The script stores the mapping itself and then answers with an error, so an error reply is no
    // proof that the slot stayed empty.
    gateway.set_script([this](const GatewayRequest& request) -> std::optional<GatewayReply> {
        if (request.action != "AddPortMapping" || request.external_port != 55999) return std::nullopt;
        put_ours(sets[0][2]);
        return upnp_fault(501);
    });
    EXPECT_FALSE(allocate());
    EXPECT_TRUE(gateway.mappings().empty());
    // 55999 comes first although its add was reported as failed; without that delete, a forward
    // nobody tracks would stay open until its lease ran out.
    EXPECT_EQ(ports_of("DeletePortMapping"), (std::vector<std::uint16_t>{55999, 55998, 55989}));
}

TEST_F(UpnpAllocation, AnUnreadableSlotAbortsTheAllocation) {
    // A 500 without an error code says neither free nor taken. Such a slot stops the whole
    // allocation, while a slot known to be foreign just moves it on to the next set.
    fail_once("GetSpecificPortMappingEntry", 55998, GatewayReply{.status = 500, .body = "busy"});
    CapturedLog log(kLogTarget);
    EXPECT_FALSE(allocate());
    EXPECT_EQ(gateway.count("AddPortMapping"), 0u);
    EXPECT_TRUE(log.contains("UPnP: could not inspect external 55998/Udp; aborting allocation"));
}

TEST_F(UpnpAllocation, AnOwnershipChangeAfterTheAddsRollsBackOursAndMovesOn) {
    gateway.set_script([this](const GatewayRequest& request) -> std::optional<GatewayReply> {
        // The other client takes 55989 just before the fourth add is served, so the adds succeed
        // and the loss shows up in the check made afterwards. The second set ends at 57000, so
        // this trigger does not fire again.
        if (request.action == "AddPortMapping" && request.external_port == 56000) put_foreign(sets[0][0]);
        return std::nullopt;
    });
    CapturedLog log(kLogTarget);
    const auto forwards = allocate();
    ASSERT_TRUE(forwards);
    EXPECT_TRUE(std::ranges::equal(*forwards, sets[1]));
    EXPECT_EQ(gateway.mapping(55989, "TCP")->client, kOtherClient) << "the other client's mapping stays";
    EXPECT_FALSE(has(sets[0][1]));
    EXPECT_FALSE(has(sets[0][3]));
    EXPECT_TRUE(log.contains("UPnP: forwarding-set ownership changed during allocation; rolling back owned additions"));
    EXPECT_TRUE(
        log.contains("UPnP: ownership changed or became unverifiable while rolling back external 55989/Tcp; "
                     "leaving it untouched"));
}

TEST_F(UpnpAllocation, TheDeadlineEndsTheSearchForASet) {
    gateway.set_script([this](const GatewayRequest& request) -> std::optional<GatewayReply> {
        if (request.action != "AddPortMapping") return std::nullopt;
        // One add takes 10s of the 5s allowed. The 718 alone would send the search on to the
        // second set, so the single add counted below is due to the deadline.
        clock->advance(10s);
        return upnp_fault(718);
    });
    CapturedLog log(kLogTarget);
    EXPECT_FALSE(allocate());
    EXPECT_EQ(gateway.count("AddPortMapping"), 1u);
    EXPECT_TRUE(log.contains("UPnP: GameStream allocation deadline reached"));
}

TEST_F(UpnpAllocation, WithEverySetOccupiedNothingIsMapped) {
    for (const auto& set : sets) put_foreign(set[3]);
    CapturedLog log(kLogTarget);
    EXPECT_FALSE(allocate());
    EXPECT_EQ(gateway.count("AddPortMapping"), 0u);
    EXPECT_TRUE(log.contains("UPnP: no complete GameStream port set could be mapped"));

    EXPECT_FALSE(allocate_with_control(control, lan, {}, kOurs, "203.0.113.77", deadline()));
}

TEST_F(UpnpAllocation, AcquisitionPublishesTheExternalPortsOfEachChannel) {
    const auto acquired = acquire();
    ASSERT_TRUE(acquired);
    const auto external = boost::asio::ip::make_address_v4("11.22.33.44");
    // The channels follow the order within a set: nvhttp, video, control, audio. The ports are the
    // external ones, not the internal 47989 and its siblings.
    EXPECT_EQ(acquired->endpoints, (GameStreamPublicEndpoints{.nvhttp = {external, 55989},
                                                              .video = {external, 55998},
                                                              .control = {external, 55999},
                                                              .audio = {external, 56000}}));
    EXPECT_EQ(acquired->lease.external_ip, "11.22.33.44");
    EXPECT_EQ(acquired->lease.control, control);
    EXPECT_EQ(acquired->lease.description, kOurs);
    EXPECT_TRUE(std::ranges::equal(acquired->lease.forwards, sets[0]));
}

TEST_F(UpnpAllocation, NoUsableExternalAddressMeansNoMapping) {
    struct Case {
        std::string external_ip;
        bool adds;
        std::string_view log_line;
    };
    // `adds` tells at which stage the address is turned down. An empty or all-zero answer stops
    // before the first add; one that is not publicly routable, or no address at all, is judged
    // after the set is mapped, so four adds are followed by four deletes.
    const Case cases[] = {
        {"0.0.0.0", false, "UPnP: GetExternalIPAddress failed"},
        {"", false, "UPnP: GetExternalIPAddress failed"},
        {"100.64.0.1", true, "UPnP: router external IP 100.64.0.1 is not publicly routable"},
        {"192.168.0.1", true, "UPnP: router external IP 192.168.0.1 is not publicly routable"},
        {"gateway", true, "UPnP: atomically mapped external gateway"},
    };
    for (const auto& [external_ip, adds, log_line] : cases) {
        FakeGateway fresh;
        fresh.set_external_ip(external_ip);
        CapturedLog log(kLogTarget);
        EXPECT_FALSE(acquire_with_control(fresh.control(), lan, internal, sets, kOurs, deadline())) << external_ip;
        EXPECT_EQ(fresh.count("AddPortMapping"), adds ? 4u : 0u) << external_ip;
        EXPECT_EQ(fresh.count("DeletePortMapping"), adds ? 4u : 0u) << external_ip;
        EXPECT_TRUE(fresh.mappings().empty()) << external_ip;
        EXPECT_TRUE(log.contains(log_line)) << external_ip;
    }
}

class UpnpLeaseRelease : public UpnpAllocation {
protected:
    // Built by hand from the first set without mapping anything, so a test decides slot by slot
    // what the gateway really holds.
    PortMappingLease lease() const {
        return {.control = control,
                .description = kOurs,
                .lan_ip = lan,
                .external_ip = "203.0.113.77",
                .forwards = {sets[0].begin(), sets[0].end()}};
    }
};

TEST_F(UpnpLeaseRelease, ReleaseDeletesOnlyOwnForwardsLastCreatedFirst) {
    // Slot 0 is ours and permanent, slot 1 is empty, slot 2 belongs to another client and slot 3
    // is ours with a finite lease. All four are looked up, but just 56000 and 55989 are deleted.
    put_ours(sets[0][0], 0);
    put_foreign(sets[0][2]);
    put_ours(sets[0][3]);
    CapturedLog log(kLogTarget);
    EXPECT_TRUE(lease().release_until(deadline())) << "a forward that changed owner still counts as gone";
    EXPECT_EQ(ports_of("GetSpecificPortMappingEntry"), (std::vector<std::uint16_t>{56000, 55999, 55998, 55989}));
    EXPECT_EQ(ports_of("DeletePortMapping"), (std::vector<std::uint16_t>{56000, 55989}));
    EXPECT_EQ(gateway.mappings().size(), 1u);
    EXPECT_TRUE(log.contains("UPnP: external 55999/Udp changed owner before release; leaving it untouched"));
}

TEST_F(UpnpLeaseRelease, AFailedDeleteOrAnUnverifiableForwardMakesTheReleasePartial) {
    for (const auto& forward : sets[0]) put_ours(forward);
    // 56000 is the first to be deleted, so its failure shows that the loop goes on: the other
    // three still go, and the one mapping left is 56000 itself.
    fail_once("DeletePortMapping", 56000, GatewayReply{.status = 500});
    {
        CapturedLog log(kLogTarget);
        EXPECT_FALSE(lease().release_until(deadline()));
        EXPECT_TRUE(log.contains("UPnP: failed to release owned external 56000/Udp"));
    }
    EXPECT_EQ(gateway.mappings().size(), 1u) << "the others are released all the same";

    put_ours(sets[0][0]);
    fail_once("GetSpecificPortMappingEntry", 55989, GatewayReply{.status = 503});
    CapturedLog log(kLogTarget);
    EXPECT_FALSE(lease().release_until(deadline()));
    EXPECT_TRUE(log.contains("UPnP: could not verify external 55989/Tcp before release; leaving it untouched"));
    EXPECT_TRUE(has(sets[0][0]));

    clock->advance(1h);
    gateway.clear_mappings();
    const auto asked = gateway.requests().size();
    // A deadline already passed yields false without a single request, even though the gateway
    // holds nothing any more.
    EXPECT_FALSE(lease().release_until(Deadline::after(clock, -1s)));
    EXPECT_EQ(gateway.requests().size(), asked);
    EXPECT_TRUE(PortMappingLease{.control = control}.release_until(deadline()));
}

TEST_F(UpnpLeaseRelease, RollbackStopsAtItsDeadlineAndLeavesTheRestToExpire) {
    const std::vector<PortForward> created{sets[0][0], sets[0][1], sets[0][2]};
    for (const auto& forward : created) put_ours(forward);
    // Returning nothing lets the delete go through after the clock has moved. 55999 is removed
    // first and uses up the 5s, so 55998 and 55989 remain until their 600s leases end.
    gateway.set_script([this](const GatewayRequest& request) -> std::optional<GatewayReply> {
        if (request.action == "DeletePortMapping") clock->advance(10s);
        return std::nullopt;
    });
    CapturedLog log(kLogTarget);
    rollback_created_mappings_until(control, lan, created, kOurs, deadline());
    EXPECT_FALSE(has(sets[0][2]));
    EXPECT_TRUE(has(sets[0][0]));
    EXPECT_TRUE(has(sets[0][1]));
    EXPECT_TRUE(log.contains("UPnP: rollback deadline reached; finite mappings will expire"));
}

TEST_F(UpnpLeaseRelease, RollbackLeavesForeignForwardsAndIsSilentAboutVanishedOnes) {
    put_foreign(sets[0][1]);
    const std::vector<PortForward> created{sets[0][0], sets[0][1]};
    {
        CapturedLog log(kLogTarget);
        rollback_created_mappings_until(control, lan, created, kOurs, deadline());
        EXPECT_TRUE(
            log.contains("UPnP: ownership changed or became unverifiable while rolling back external "
                         "55998/Udp; leaving it untouched"));
        EXPECT_EQ(log.text().find("55989"), std::string::npos) << "a vanished forward needs no word";
    }
    EXPECT_TRUE(has(sets[0][1]));
    EXPECT_EQ(gateway.count("DeletePortMapping"), 0u);

    put_ours(sets[0][0]);
    fail_once("DeletePortMapping", 55989, GatewayReply{.status = 500});
    CapturedLog log(kLogTarget);
    // Narrowed to 55989, because 55998 still belongs to the other client and would add its own
    // message.
    rollback_created_mappings_until(control, lan, std::span(created).first(1), kOurs, deadline());
    EXPECT_TRUE(log.contains("UPnP: failed to roll back external 55989/Tcp"));
}

}  // namespace
}  // namespace lumaris::service::upnp
