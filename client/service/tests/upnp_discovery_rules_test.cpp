/*
 * Checks the pure rules that lead from a multicast search to a control address and a list of port
 * sets, with no socket and no shared state. The cases follow the path of the data: the search
 * text, the location header of an answer, the URL grammar, the match between URL and answering
 * address, and the service picked from the device description. Two more groups cover the split
 * between public and special addresses and the layout of the external ports.
 */
#include <gtest/gtest.h>
#include <boost/asio/ip/address_v4.hpp>

#include "upnp/gateway_url.hpp"
#include "upnp/upnp_address.hpp"
#include "upnp/upnp_candidate_sets.hpp"
#include "upnp/upnp_discovery.hpp"

namespace lumaris::service::upnp {
namespace {

using boost::asio::ip::make_address_v4;

TEST(UpnpDiscoveryRules, SearchRequestIsTheFixedTextOf137Bytes) {
    EXPECT_EQ(ssdp_search_request().size(), 137u);
    EXPECT_TRUE(ssdp_search_request().starts_with("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"));
    EXPECT_TRUE(ssdp_search_request().ends_with("ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n"));
}

TEST(UpnpDiscoveryRules, LocationIsTheFirstLocationHeaderInAnyCase) {
    EXPECT_EQ(ssdp_location("HTTP/1.1 200 OK\r\nST: x\r\nLocation:  http://192.168.1.1:5000/rootDesc.xml \r\n"
                            "LOCATION: http://192.168.1.1/second\r\n\r\n"),
              "http://192.168.1.1:5000/rootDesc.xml");
    // Bare line feeds, no space after the colon and a missing final blank line are accepted. The
    // whole header name must match, so X-Location does not count.
    EXPECT_EQ(ssdp_location("HTTP/1.1 200 OK\nlocation:http://10.0.0.1/d.xml"), "http://10.0.0.1/d.xml");
    EXPECT_FALSE(ssdp_location("HTTP/1.1 200 OK\r\nST: x\r\nX-Location: http://10.0.0.1/\r\n\r\n"));
    EXPECT_FALSE(ssdp_location(""));
}

TEST(UpnpDiscoveryRules, GatewayUrlsArePlainHttpToAnIpv4Literal) {
    // The scheme may be in any case, the query stays in the target, and the fragment is dropped
    // because HTTP does not send it.
    const auto url = parse_gateway_url("HTTP://192.168.1.1:5000/ctl/IPConn?x=1#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host, make_address_v4("192.168.1.1"));
    EXPECT_EQ(url->port, 5000);
    EXPECT_EQ(url->target, "/ctl/IPConn?x=1");
    EXPECT_EQ(url->authority(), "192.168.1.1:5000");
    const auto bare = parse_gateway_url("http://10.0.0.1");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->port, 80);
    EXPECT_EQ(bare->target, "/");
    EXPECT_EQ(bare->authority(), "10.0.0.1");
    // The refusals cover names, user info, IPv6, three-part addresses and ports outside 1 to
    // 65535. A space or line break in the target must fail too, since it would end the request
    // target early and could add header lines of its own.
    for (const auto* refused :
         {"https://192.168.1.1/", "ftp://192.168.1.1/", "http://router.lan/", "http://[fe80::1]/",
          "http://user@192.168.1.1/", "http://192.168.1.1:0/", "http://192.168.1.1:65536/", "http://192.168.1.1:/",
          "http://192.168.1/", "http://192.168.1.1/a b", "http://192.168.1.1/a\r\nHost: x", "192.168.1.1/"}) {
        EXPECT_FALSE(parse_gateway_url(refused)) << refused;
    }
}

TEST(UpnpDiscoveryRules, LocationMustBeTheAnsweringLanAddress) {
    struct Case {
        std::string_view source;
        std::string_view location;
        bool trusted;
    };
    const Case cases[] = {
        {"192.168.1.1", "http://192.168.1.1:5000/rootDesc.xml", true},
        {"10.1.2.3", "http://10.1.2.3/d.xml", true},
        {"172.31.0.1", "http://172.31.0.1/d.xml", true},
        {"169.254.9.9", "http://169.254.9.9/d.xml", true},
        {"192.168.1.1", "http://192.168.1.2:5000/rootDesc.xml", false},
        {"192.168.1.1", "http://127.0.0.1:5000/rootDesc.xml", false},
        {"203.0.113.1", "http://203.0.113.1/d.xml", false},
        {"8.8.8.8", "http://8.8.8.8/d.xml", false},
        {"100.64.0.1", "http://100.64.0.1/d.xml", false},
        {"172.32.0.1", "http://172.32.0.1/d.xml", false},
        {"192.168.1.1", "https://192.168.1.1/d.xml", false},
    };
    for (const auto& [source, location, trusted] : cases) {
        EXPECT_EQ(trusted_location(make_address_v4(source), location).has_value(), trusted) << location;
    }
}

std::string service(std::string_view type, std::string_view control) {
    return "<service><serviceType>" + std::string(type) + "</serviceType><controlURL>" + std::string(control) +
           "</controlURL></service>";
}

TEST(UpnpDiscoveryRules, ControlIsTheFirstConnectionServiceWithAControlUrl) {
    constexpr std::string_view kLocation = "http://192.168.1.1:5000/rootDesc.xml";
    // The PPP service stands earlier in the text, yet the IP connection wins, so the type ranks
    // above the position. The relative `ctl/IP1` resolves to `/ctl/IP1` on the gateway.
    const auto description = "<root>" + service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "/ctl/L3F") +
                             service(kWanPppConnection1, "/ctl/PPP") + service(kWanIpConnection1, "ctl/IP1") +
                             "</root>";
    EXPECT_EQ(find_gateway_control(description, kLocation),
              (Control{"http://192.168.1.1:5000/ctl/IP1", std::string(kWanIpConnection1)}));

    // An IP service without a control URL is passed over in favour of PPP. An absolute URL may
    // name another port, here 6000, as long as the host stays the same.
    const auto without_control = "<service><serviceType>" + std::string(kWanIpConnection2) +
                                 "</serviceType></service>" +
                                 service(kWanPppConnection1, "http://192.168.1.1:6000/ppp");
    EXPECT_EQ(find_gateway_control(without_control, kLocation),
              (Control{"http://192.168.1.1:6000/ppp", std::string(kWanPppConnection1)}));

    EXPECT_EQ(find_gateway_control(service(kWanIpConnection2, "/ctl/IPConn"), kLocation),
              (Control{"http://192.168.1.1:5000/ctl/IPConn", std::string(kWanIpConnection2)}));
    EXPECT_EQ(find_gateway_control(service(kWanIpConnection2, "/ctl/IPConn"), "http://192.168.1.1:5000"),
              (Control{"http://192.168.1.1:5000/ctl/IPConn", std::string(kWanIpConnection2)}));
}

TEST(UpnpDiscoveryRules, ControlOffTheGatewayOrWithoutConnectionServiceIsRefused) {
    constexpr std::string_view kLocation = "http://192.168.1.1:5000/rootDesc.xml";
    EXPECT_FALSE(find_gateway_control(service(kWanIpConnection1, "http://192.168.1.9:5000/ctl"), kLocation));
    EXPECT_FALSE(find_gateway_control(service(kWanIpConnection1, "http://127.0.0.1:5000/ctl"), kLocation));
    EXPECT_FALSE(find_gateway_control(service(kWanIpConnection1, "https://192.168.1.1/ctl"), kLocation));
    EXPECT_FALSE(find_gateway_control(service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "/ctl"), kLocation));
    EXPECT_FALSE(find_gateway_control("", kLocation));
}

TEST(UpnpDiscoveryRules, PublicAddressesAreThoseOutsideTheSpecialRanges) {
    for (const auto* address :
         {"0.0.0.0",         "0.255.255.255", "10.0.0.1",       "100.64.0.1",   "100.127.255.255", "127.0.0.1",
          "169.254.1.1",     "172.16.0.1",    "172.31.255.255", "192.0.0.9",    "192.0.2.1",       "192.88.99.1",
          "192.168.0.1",     "198.18.0.1",    "198.19.255.255", "198.51.100.1", "203.0.113.1",     "224.0.0.1",
          "239.255.255.250", "240.0.0.1",     "255.255.255.255"}) {
        EXPECT_FALSE(is_public_ipv4(make_address_v4(address))) << address;
    }
    for (const auto* address :
         {"1.1.1.1", "9.255.255.255", "11.0.0.0", "100.63.255.255", "100.128.0.0", "172.15.255.255", "172.32.0.0",
          "192.0.1.1", "192.169.0.1", "198.20.0.1", "223.255.255.255"}) {
        EXPECT_TRUE(is_public_ipv4(make_address_v4(address))) << address;
    }
}

TEST(UpnpDiscoveryRules, ExternalSetsStartAtTheSlotOfTheAddressAndWrap) {
    const auto internal = *PortBlock::from_index(1);
    const auto sets = map_gamestream_port_set(make_address_v4("192.168.1.23"), internal);
    ASSERT_EQ(sets.size(), 16u);
    // This address starts at slot 8: 47989 + 8 * 1000 = 55989. The internal block of index 1 moves
    // the inside ports by 1000, to 48989 and its siblings, and leaves the outside ones alone.
    EXPECT_EQ(sets[0], (PortSet{PortForward{55989, 48989, Proto::Tcp}, PortForward{55998, 48998, Proto::Udp},
                                PortForward{55999, 48999, Proto::Udp}, PortForward{56000, 49000, Proto::Udp}}));
    EXPECT_EQ(sets[1][0].external_port, 56989);
    // Slot 15 is the last, 48000 + 15000 = 63000; the next set wraps to slot 0, and the sixteenth
    // ends up at slot 7.
    EXPECT_EQ(sets[7][3].external_port, 63000);
    EXPECT_EQ(sets[8][0].external_port, 47989);
    EXPECT_EQ(sets[15][0].external_port, 54989);
    for (const auto& set : sets) EXPECT_EQ(set[1].internal_port, 48998);

    // This address starts at slot 4, so two machines behind one router can begin with different
    // sets.
    EXPECT_EQ(map_gamestream_port_set(make_address_v4("10.0.250.10"), internal)[0][0].external_port, 47989 + 4000);
}

}  // namespace
}  // namespace lumaris::service::upnp
