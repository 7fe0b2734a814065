/*
 * Tests the thread that keeps a set of port forwards alive on a UPnP gateway. The fixture acquires
 * a mapping from a fake gateway and gives it to a supervisor that sleeps on a driven clock, so the
 * tests don't sit out the real periods. The usual rhythm is next_sleep(), which reports the wait
 * just entered, a change to the gateway, end_sleep() to start one pass, and next_sleep() again to
 * know that the pass is over before its results are read. Further tests cover the generation
 * counter, the release result and its log lines.
 */
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "captured_log.hpp"
#include "driven_supervisor_clock.hpp"
#include "upnp/gamestream_upnp.hpp"
#include "upnp/upnp_supervisor.hpp"
#include "upnp_fake_gateway.hpp"

namespace lumaris::service::upnp {
namespace {

using namespace std::chrono_literals;
using testing_support::CapturedLog;
using testing_support::DrivenSupervisorClock;
using testing_support::FakeGateway;
using testing_support::GatewayReply;

// Threads of this process that carry the supervisor's name.
int supervisor_threads() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        // A thread that ends between the listing and this open leaves name empty and isn't
        // counted. Linux cuts comm to 15 characters, so a longer supervisor name would not match.
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        count += name == kSupervisorThreadName ? 1 : 0;
    }
    return count;
}

// Polls for about five seconds, 1000 checks 5 ms apart, and checks once more after the last sleep.
// The predicate can run many times, so it must not have side effects.
template <typename Predicate>
bool eventually(Predicate done) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

class UpnpSupervisor : public ::testing::Test {
protected:
    // The body runs before the members are destroyed, so the gateway, clock and sets that the
    // acquire callback reaches through this still exist while the thread winds down.
    ~UpnpSupervisor() override {
        // A dropped lease's supervisor finishes on its own; it must not outlive the gateway.
        EXPECT_TRUE(eventually([] { return supervisor_threads() == 0; }));
    }

    std::optional<AcquiredMapping> acquire_now() const {
        return acquire_with_control(control, lan, internal, sets, *new_mapping_description(),
                                    Deadline::after(clock, 5s));
    }

    GameStreamPortMappingLease spawn(std::optional<AcquiredMapping> mapping) {
        return spawn_gamestream_mapping_supervisor(std::move(mapping), {.retry_period = kRetryPeriod,
                                                                        .acquire =
                                                                            [this](const AbandonFlag&) {
                                                                                // Counts the supervisor's own attempts. The
                                                                                // acquire_now() a test passes to spawn() is not
                                                                                // included, so a supervisor that keeps its first set
                                                                                // leaves this at 0.
                                                                                ++acquisitions;
                                                                                return acquire_now();
                                                                            },
                                                                        .clock = clock});
    }

    void gateway_fails() {
        gateway.set_script([](const auto&) { return GatewayReply{.status = 503}; });
    }
    void gateway_recovers() { gateway.set_script(nullptr); }

    // Relies on the order inside a port set: nvhttp, video, control, audio. The nvhttp port is
    // 55989 in set 0 and 56989 in set 1.
    GameStreamPublicEndpoints endpoints_at(int set) const {
        const auto external = boost::asio::ip::make_address_v4("11.22.33.44");
        return {.nvhttp = {external, sets[set][0].external_port},
                .video = {external, sets[set][1].external_port},
                .control = {external, sets[set][2].external_port},
                .audio = {external, sets[set][3].external_port}};
    }

    std::shared_ptr<DrivenSupervisorClock> clock = std::make_shared<DrivenSupervisorClock>();
    FakeGateway gateway;
    // Members initialise in declaration order, so gateway must stay above control, and lan and
    // internal above sets.
    Control control = gateway.control();
    boost::asio::ip::address_v4 lan = boost::asio::ip::make_address_v4("192.168.1.23");
    PortBlock internal = *PortBlock::from_index(0);
    std::vector<PortSet> sets = map_gamestream_port_set(lan, internal);
    std::atomic<int> acquisitions{0};
};

TEST_F(UpnpSupervisor, HealthyForwardsAreRenewedEvery120Seconds) {
    auto lease = spawn(acquire_now());
    EXPECT_EQ(lease.publication(), (PublicationState{endpoints_at(0), 1}));
    EXPECT_EQ(clock->next_sleep(), kHealthyRecheckPeriod);
    EXPECT_EQ(supervisor_threads(), 1);

    // Read while the supervisor sleeps, so the next pass accounts for the whole difference: four
    // adds, one per forward.
    const auto adds = gateway.count("AddPortMapping");
    clock->end_sleep();
    EXPECT_EQ(clock->next_sleep(), kHealthyRecheckPeriod);
    EXPECT_EQ(gateway.count("AddPortMapping"), adds + 4) << "adding an own forward again renews its lease";
    EXPECT_EQ(lease.publication(), (PublicationState{endpoints_at(0), 1}));
    EXPECT_EQ(acquisitions, 0);
    EXPECT_TRUE(std::move(lease).release());
}

TEST_F(UpnpSupervisor, AGatewayThatLostItsTableGetsTheForwardsBackInPlace) {
    auto lease = spawn(acquire_now());
    clock->next_sleep();
    gateway.clear_mappings();
    clock->end_sleep();
    EXPECT_EQ(clock->next_sleep(), kHealthyRecheckPeriod);
    EXPECT_EQ(gateway.mappings().size(), 4u);
    for (const auto& forward : sets[0])
        EXPECT_TRUE(gateway.mapping(forward.external_port, wire_name(forward.protocol)));
    EXPECT_EQ(lease.publication(), (PublicationState{endpoints_at(0), 1})) << "nothing changed for viewers";
    EXPECT_EQ(acquisitions, 0);
}

TEST_F(UpnpSupervisor, AForwardTakenByAnotherClientMovesTheHostToANewSet) {
    auto lease = spawn(acquire_now());
    clock->next_sleep();
    // The video port now belongs to another host and can't be renewed. The pass withdraws the
    // endpoints (generation 2), acquires set 1 and publishes it (generation 3).
    gateway.put_mapping(sets[0][1].external_port, "UDP",
                        {.client = "192.168.1.50", .internal_port = 1, .description = "x"});
    CapturedLog log(kLogTarget);
    clock->end_sleep();
    EXPECT_EQ(clock->next_sleep(), kHealthyRecheckPeriod);
    EXPECT_EQ(acquisitions, 1);
    EXPECT_EQ(lease.publication(), (PublicationState{endpoints_at(1), 3})) << "withdrawn, then the new set";
    EXPECT_TRUE(log.contains("UPnP: GameStream forwarding recovered at 11.22.33.44:56989"));
    const auto left = gateway.mappings();
    // Four forwards of set 1 plus the foreign one. Release must check who owns a port before
    // deleting it, and a forward left for that reason doesn't make the release partial.
    EXPECT_EQ(left.size(), 5u) << "the old set is released except the other client's forward";
    EXPECT_EQ(left.at({sets[0][1].external_port, "UDP"}).client, "192.168.1.50");
    EXPECT_TRUE(std::move(lease).release()) << "both releases were complete";
}

TEST_F(UpnpSupervisor, AnUnreachableGatewayWithdrawsThePublicationOnlyAfter450Seconds) {
    auto lease = spawn(acquire_now());
    clock->next_sleep();
    gateway_fails();
    clock->end_sleep();  // the first failed pass, 120 s after the last healthy one
    EXPECT_EQ(clock->next_sleep(), kRetryPeriod);
    EXPECT_EQ(acquisitions, 0) << "one transient failure while published is waited out";
    // Follows the time since the last healthy pass. It starts at 120 s, which leaves 330 s of the
    // 450 s grace. The loop ends with the last pass inside the grace, and the end_sleep() after it
    // reaches the limit.
    auto since_healthy = kHealthyRecheckPeriod;
    while (since_healthy + kRetryPeriod < kPublicationGrace) {
        clock->end_sleep();
        since_healthy += kRetryPeriod;
        EXPECT_EQ(clock->next_sleep(), kRetryPeriod);
        EXPECT_EQ(lease.endpoints_if_healthy(), endpoints_at(0)) << since_healthy.count();
    }
    EXPECT_GE(acquisitions, 1) << "a second failure in a row tries a new acquisition";
    clock->end_sleep();
    EXPECT_EQ(clock->next_sleep(), kRetryPeriod);
    EXPECT_EQ(lease.publication(), (PublicationState{std::nullopt, 2}));

    // The failed acquisitions have not replaced the held set, so recovery brings back set 0.
    // Publishing it after the withdrawal is a change, hence generation 3.
    gateway_recovers();
    clock->end_sleep();
    EXPECT_EQ(clock->next_sleep(), kHealthyRecheckPeriod);
    EXPECT_EQ(lease.publication(), (PublicationState{endpoints_at(0), 3})) << "the held forwards are published again";
    EXPECT_EQ(gateway.mappings().size(), 4u);
}

TEST_F(UpnpSupervisor, WithoutAForwardingSetItRetriesEveryRetryPeriod) {
    gateway_fails();
    auto lease = spawn(acquire_now());
    EXPECT_EQ(lease.publication(), PublicationState{});
    // The supervisor sleeps before its first attempt, because the caller has just failed to
    // acquire. One attempt lies between the two sleeps, which gives the count of 1.
    EXPECT_EQ(clock->pass_next_sleep(), kRetryPeriod);
    EXPECT_EQ(clock->next_sleep(), kRetryPeriod);
    EXPECT_EQ(acquisitions, 1);

    gateway_recovers();
    CapturedLog log(kLogTarget);
    clock->end_sleep();
    EXPECT_EQ(clock->next_sleep(), kHealthyRecheckPeriod);
    EXPECT_EQ(lease.publication(), (PublicationState{endpoints_at(0), 1}));
    EXPECT_TRUE(log.contains("UPnP: GameStream forwarding recovered at 11.22.33.44:55989"));
}

TEST_F(UpnpSupervisor, AStopDuringTheLongWaitReleasesAtOnce) {
    auto lease = spawn(acquire_now());
    EXPECT_EQ(clock->next_sleep(), kHealthyRecheckPeriod);
    // Uses the real clock because the driven sleep is never ended here: release() has to interrupt
    // it. The thread count is then read without polling, so the thread must be gone when release()
    // returns.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(std::move(lease).release());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_TRUE(gateway.mappings().empty());
    EXPECT_EQ(supervisor_threads(), 0);
}

TEST_F(UpnpSupervisor, AReleaseThatCannotRemoveEveryForwardReportsPartial) {
    auto lease = spawn(acquire_now());
    clock->next_sleep();
    gateway.set_script([](const testing_support::GatewayRequest& request) -> std::optional<GatewayReply> {
        if (request.action == "DeletePortMapping") return GatewayReply{.status = 500};
        return std::nullopt;
    });
    EXPECT_FALSE(std::move(lease).release());
}

TEST_F(UpnpSupervisor, DroppingALeaseStillStopsItsSupervisor) {
    {
        auto lease = spawn(acquire_now());
        clock->next_sleep();
    }
    // Dropping a lease doesn't promise that the forwards are gone on return, so the table is
    // polled.
    EXPECT_TRUE(eventually([this] { return gateway.mappings().empty(); }));
}

TEST(GameStreamPortMappingLease, PublicationWithoutALeaseIsAbsentAtGenerationZero) {
    EXPECT_EQ(live_upnp_publication(std::nullopt), PublicationState{});
}

TEST(GameStreamPortMappingLease, TheGenerationMovesOnlyOnChangeAndSkipsZero) {
    MappingSupervision shared;
    const GameStreamPublicEndpoints first{.nvhttp = {boost::asio::ip::make_address_v4("11.22.33.44"), 55989}};
    auto second = first;
    // Differs from first in the audio port alone, so a comparison of just the nvhttp endpoint
    // would miss the change.
    second.audio.port(56000);

    publish_if_changed(shared, std::nullopt);
    EXPECT_EQ(shared.publication, PublicationState{});
    publish_if_changed(shared, first);
    publish_if_changed(shared, first);
    EXPECT_EQ(shared.publication, (PublicationState{first, 1}));
    publish_if_changed(shared, second);
    EXPECT_EQ(shared.publication, (PublicationState{second, 2}));
    // The next step would overflow to 0, the generation of a state that was never published, so
    // the counter goes to 1.
    shared.publication.generation = std::numeric_limits<std::uint64_t>::max();
    publish_if_changed(shared, std::nullopt);
    EXPECT_EQ(shared.publication, (PublicationState{std::nullopt, 1}));
}

TEST(GameStreamPortMappingLease, AFailedSupervisorMakesTheReleasePartialWhateverItReported) {
    for (const bool fails : {false, true}) {
        auto shared = std::make_shared<MappingSupervision>();
        // The body stores a full release before it throws, so the failure has to override that
        // report. The exception must be caught within the thread, since one that escapes a
        // thread's function terminates the process.
        auto thread = start_supervisor_thread(shared, kSupervisorThreadName, [shared, fails] {
            {
                std::lock_guard lock(shared->report_mutex);
                shared->release_report = true;
            }
            if (fails) throw std::runtime_error("supervisor failure");
        });
        EXPECT_EQ(GameStreamPortMappingLease(shared, std::move(thread)).release(), !fails);
    }
}

TEST_F(UpnpSupervisor, TheReleaseTaskLogsWhetherEveryForwardWent) {
    boost::asio::io_context io;
    boost::asio::thread_pool blocking(1);
    const auto release = [&](GameStreamPortMappingLease lease) {
        auto done = boost::asio::co_spawn(io, release_gamestream_upnp(blocking.get_executor(), std::move(lease)),
                                          boost::asio::use_future);
        // run() leaves the context stopped once it is out of work. Without restart() the second
        // release would not run and done.get() would block forever.
        io.restart();
        io.run();
        done.get();
    };
    {
        auto lease = spawn(acquire_now());
        clock->next_sleep();
        CapturedLog log(kLogTarget);
        release(std::move(lease));
        EXPECT_TRUE(log.contains("INFO lumaris_service::upnp: Released macOS GameStream UPnP forwarding set"));
    }
    auto lease = spawn(acquire_now());
    clock->next_sleep();
    gateway_fails();
    CapturedLog log(kLogTarget);
    release(std::move(lease));
    EXPECT_TRUE(
        log.contains("WARN lumaris_service::upnp: macOS GameStream UPnP forwarding set was only partly released"));
}

}  // namespace
}  // namespace lumaris::service::upnp
