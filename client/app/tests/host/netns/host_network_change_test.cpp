#include <gtest/gtest.h>

#include <QJsonArray>

#include <string>

#include "await_task.hpp"
#include "host_service_harness.hpp"
#include "own_network_namespace.hpp"
#include "qt_printers.hpp"

// Host mode in a network namespace of the test's own: the host's one LAN address moves, and the
// endpoint poll confirms the change across two samples and has the restarted host republished.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using engine::Value;
using engine::ValueList;
using engine::ValueMap;
using testing::waitUntil;

ValueMap endpointOn(const std::string& address) {
    ValueMap endpoint = testing::ScriptedGameStreamHost::validEndpoint();
    endpoint.set("local_ip", address);
    endpoint.set("addresses", ValueList{address + ":47989"});
    endpoint.set("udp_candidates", ValueMap{{"video", ValueList{address + ":47998"}},
                                            {"audio", ValueList{address + ":48000"}},
                                            {"control", ValueList{address + ":47999"}}});
    return endpoint;
}

// `ip` inside the namespace this thread is in; children inherit it.
bool ip(const std::string& arguments) {
    return lumaris::testing::runQuietly("ip " + arguments);
}

class HostNetworkChangeInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        // Only this thread moves: the service double, started from it, lives in the namespace too.
        if (const auto why = network_.enter()) GTEST_SKIP() << *why;
        if (!ip("link add gs0 type veth peer name gs1") || !ip("link set gs0 up") || !ip("link set gs1 up") ||
            !ip("addr add 198.51.100.1/24 dev gs0")) {
            GTEST_SKIP() << "cannot configure the test's network namespace";
        }
        ASSERT_TRUE(h.start());
        // The host advertises the address it started on; its snapshots show the running one.
        h.gameStream->answer("start", [this](const Value&) -> Value {
            started_ = endpointOn(hostAddress_);
            return started_;
        });
        h.gameStream->answer("snapshot", [this](const Value&) -> Value { return started_; });
    }

    void TearDown() override {
        if (h.host) h.stopHosting();
        network_.leave();
    }

    bool pollUntilSnapshot(std::size_t times) {
        for (int tick = 0; tick < 10; ++tick) {
            h.tick();
            if (waitUntil([&] { return h.gameStream->count("snapshot") >= times; }, 2s)) return true;
        }
        return false;
    }

    testing::HostServiceHarness h;
    lumaris::testing::OwnNetworkNamespace network_;
    std::string hostAddress_ = "198.51.100.1";
    Value started_;
};

TEST_F(HostNetworkChangeInNamespace, AMovedAddressIsConfirmedAfterTwoSamplesAndRepublished) {
    ASSERT_TRUE(h.startHosting());
    ASSERT_EQ(h.registrations().size(), 1);
    EXPECT_EQ(h.registrations()[0].value(u"gamestream_addresses"), QJsonArray{"198.51.100.1:47989"});

    // Moved after the start's sample: the first poll sees one differing sample, the second another.
    ASSERT_TRUE(ip("addr del 198.51.100.1/24 dev gs0") && ip("addr add 198.51.100.2/24 dev gs0"));
    hostAddress_ = "198.51.100.2";
    const QString warning = QStringLiteral(
        "[WARN] [HostService] Host IPv4 network changed across two stable samples; invalidating the cached endpoint "
        "and rotating signaling when the host is idle");
    ASSERT_TRUE(pollUntilSnapshot(1));
    EXPECT_FALSE(h.hostLog().contains(warning)) << "one sample is not a change";
    ASSERT_TRUE(pollUntilSnapshot(2));
    ASSERT_TRUE(waitUntil([&] { return h.hostLog().contains(warning); }));

    ASSERT_TRUE(h.awaitRegistrations(3));
    const auto registrations = h.registrations();
    EXPECT_TRUE(registrations[1].value(u"gamestream_port").isNull());
    EXPECT_EQ(registrations[2].value(u"gamestream_port"), 47989);
    EXPECT_EQ(registrations[2].value(u"gamestream_addresses"), QJsonArray{"198.51.100.2:47989"});
    EXPECT_EQ(h.gameStream->count("start"), 2u);
    EXPECT_EQ(h.hostLog().count(warning), 1);
}

}  // namespace
}  // namespace lumaris::app
