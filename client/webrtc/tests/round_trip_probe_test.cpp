/*
 * Aims a RoundTripProbe at a scripted STUN server on the loopback interface and polls its latest
 * measurement: none before aiming, a time once answers come, and none again after the server is
 * gone.
 */
#include "round_trip_probe.hpp"

#include "event_wait.hpp"
#include "stun_test_servers.hpp"

#include <gtest/gtest.h>

namespace lumaris::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedStunServer;
using testing::waitUntil;

// Port 0 leaves the choice of the local port to the system.
const SocketAddress kAnyLoopbackPort = *SocketAddress::fromText("127.0.0.1", 0);

TEST(RoundTripProbe, TimesTheAnswersOfTheCandidateItIsAimedAt) {
    // The answers leave 100 ms after the requests came, as over a path that long.
    ScriptedStunServer remote("198.51.100.4", 100ms);
    RoundTripProbe probe(300ms);
    EXPECT_FALSE(probe.latest()) << "nothing is timed before the probe has a target";
    probe.aim(kAnyLoopbackPort, *SocketAddress::fromText("127.0.0.1", remote.port()));
    ASSERT_TRUE(waitUntil([&] { return probe.latest().has_value(); }));
    // Only a lower bound is checked, because scheduling may add to the 100 ms the server waits.
    EXPECT_GE(*probe.latest(), 100ms);
    EXPECT_GE(remote.requests(), 1);
}

TEST(RoundTripProbe, ForgetsAPathThatStoppedAnswering) {
    RoundTripProbe probe(20ms);
    {
        // The inner scope destroys the server while the probe lives on, so the old measurement has
        // to disappear by itself.
        ScriptedStunServer remote("198.51.100.4");
        probe.aim(kAnyLoopbackPort, *SocketAddress::fromText("127.0.0.1", remote.port()));
        ASSERT_TRUE(waitUntil([&] { return probe.latest().has_value(); }));
    }
    EXPECT_TRUE(waitUntil([&] { return !probe.latest().has_value(); }));
}

}  // namespace
}  // namespace lumaris::webrtc
