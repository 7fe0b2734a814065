/*
 * Pins down three decisions that turn probe results into a connection: which TCP route to use,
 * whether setup travels through signaling, and which UDP target belongs to a direct route. The
 * inputs are plain values, so no socket is opened. Addresses in 192.168.x.x and 10.x.x.x play the
 * private hosts, the others the public ones.
 */
#include <gtest/gtest.h>

#include "connection/gamestream_route_choice.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

using Route = GameStreamTcpRoute;
using UdpTarget = GameStreamUdpTarget;

TEST(GameStreamRouteChoice, APrivateRouteWinsWhereverItIsListed) {
    struct Case {
        const char* name;
        std::vector<std::optional<Route>> results;
        std::optional<Route> chosen;
    };
    // Results stay in listing order, with nullopt for an address that did not answer. Order
    // decides only among routes of the same kind.
    const Case cases[] = {
        {"public first, private second",
         {Route{"203.0.113.7", 47989}, Route{"192.168.1.20", 47989}},
         Route{"192.168.1.20", 47989}},
        {"only the public one answered", {Route{"203.0.113.7", 47989}, std::nullopt}, Route{"203.0.113.7", 47989}},
        {"two public ones", {Route{"203.0.113.7", 47989}, Route{"198.51.100.2", 47989}}, Route{"203.0.113.7", 47989}},
        {"nothing answered", {std::nullopt, std::nullopt}, std::nullopt},
        {"the first private one", {Route{"10.0.0.1", 48989}, Route{"192.168.1.20", 47989}}, Route{"10.0.0.1", 48989}},
    };
    for (const Case& c : cases) EXPECT_EQ(selectPreferredGameStreamTcpRoute(c.results), c.chosen) << c.name;
}

TEST(GameStreamRouteChoice, SignalingCarriesSetupWithoutAPrivateRoute) {
    // The ports are listed as video, audio, control.
    const std::vector<UdpTarget> publicTargets{{"203.0.113.7", 47998, 48000, 47999}};
    EXPECT_TRUE(shouldUseGameStreamSignalingControl(publicTargets, std::nullopt));
    // Without any route, signaling is used even if there are no UDP targets either.
    EXPECT_TRUE(shouldUseGameStreamSignalingControl({}, std::nullopt));
    EXPECT_FALSE(shouldUseGameStreamSignalingControl(publicTargets, QStringLiteral("192.168.1.20")));
    EXPECT_TRUE(shouldUseGameStreamSignalingControl(publicTargets, QStringLiteral("203.0.113.7")));
    EXPECT_FALSE(shouldUseGameStreamSignalingControl({}, QStringLiteral("203.0.113.7")))
        << "a public route without public UDP candidates is used directly";
}

TEST(GameStreamRouteChoice, ADirectRouteKeepsOneTargetOnItsHostPreferringItsPortBlock) {
    const std::vector<UdpTarget> targets{{"192.168.1.20", 47998, 48000, 47999},
                                         {"203.0.113.7", 48998, 49000, 48999},
                                         {"192.168.1.20", 48998, 49000, 48999}};
    // TCP port 48989 lies 1000 above 47989, and 48998 lies 1000 above 47998, so the third target
    // shares the route's block and beats the earlier one on the same host.
    EXPECT_EQ(directRouteUdpTargets(targets, {"192.168.1.20", 48989}),
              (std::vector<UdpTarget>{{"192.168.1.20", 48998, 49000, 48999}}))
        << "the second target on the host lies in block 1";
    EXPECT_EQ(directRouteUdpTargets(targets, {"192.168.1.20", 47989}),
              (std::vector<UdpTarget>{{"192.168.1.20", 47998, 48000, 47999}}));
    EXPECT_EQ(directRouteUdpTargets(targets, {"192.168.1.20", 50989}),
              (std::vector<UdpTarget>{{"192.168.1.20", 47998, 48000, 47999}}))
        << "none in the block: the first on the host";
    // Targets on other hosts are not a substitute, so the result is empty.
    EXPECT_TRUE(directRouteUdpTargets(targets, {"10.0.0.1", 47989}).empty());
}

}  // namespace
}  // namespace lumaris::app
