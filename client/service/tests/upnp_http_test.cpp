/*
 * Exercises the HTTP layer over real connections to a fake gateway: what is sent, what comes back,
 * and how a call ends when the gateway is silent, gone or sends too much. A transaction first
 * takes a shared lock and then talks to the gateway, with one deadline bounding both steps.
 * Failures surface as an empty result or false.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "captured_log.hpp"
#include "clock.hpp"
#include "manual_clock.hpp"
#include "upnp/upnp_actions.hpp"
#include "upnp/upnp_http.hpp"
#include "upnp_fake_gateway.hpp"

namespace lumaris::service::upnp {
namespace {

using namespace std::chrono_literals;
using testing_support::CapturedLog;
using testing_support::FakeGateway;
using testing_support::GatewayReply;

// Uses the real clock, because these calls wait on real sockets. A zero or negative budget gives a
// deadline that has already passed.
Deadline in(std::chrono::nanoseconds budget) {
    return Deadline::after(system_clock(), budget);
}

TEST(UpnpHttp, SoapPostCarriesTheActionHeadersAndEnvelope) {
    FakeGateway gateway;
    const auto control = gateway.control();
    const auto body = soap_envelope(control.service_type, "GetExternalIPAddress", {});
    const auto answer = soap_post_response_until(control, "GetExternalIPAddress", body, in(5s));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);

    const auto requests = gateway.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/ctl/IPConn");
    EXPECT_EQ(requests[0].content_type, "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(requests[0].soap_action_header,
              "\"urn:schemas-upnp-org:service:WANIPConnection:1#GetExternalIPAddress\"");
    EXPECT_EQ(requests[0].body, body);
}

TEST(UpnpHttp, GetGivesTheBodyWhateverTheStatus) {
    FakeGateway gateway;
    gateway.set_script([](const testing_support::GatewayRequest& request) -> std::optional<GatewayReply> {
        if (request.target == "/missing") return GatewayReply{.status = 404, .body = "gone"};
        return std::nullopt;
    });
    gateway.set_description("<root/>");
    EXPECT_EQ(http_get_until(gateway.url("/rootDesc.xml"), in(5s)), "<root/>");
    // The 404 page comes back as if it were a document, so the caller has to judge the content.
    EXPECT_EQ(http_get_until(gateway.url("/missing"), in(5s)), "gone");
    EXPECT_FALSE(http_get_until("http://gateway.invalid/rootDesc.xml", in(5s)));
}

TEST(UpnpHttp, ATransactionWaitsForTheLockNoLongerThanItsDeadline) {
    FakeGateway gateway;
    const auto clock = std::make_shared<testing::ManualClock>();
    const auto held = lock_http_until(in(1s));
    ASSERT_TRUE(held);

    auto waiting = std::async(std::launch::async,
                              [&] { return request_external_ip_until(gateway.control(), Deadline::after(clock, 5s)); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "waits while the lock is held";
    // Moving the manual clock is what ends the waiting call; the 5s in the next line is real time
    // and merely bounds a hang.
    clock->advance(5s);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_TRUE(gateway.requests().empty()) << "nothing is sent without the lock";
}

TEST(UpnpHttp, APassedDeadlineGivesNothingAtOnce) {
    FakeGateway gateway;
    EXPECT_FALSE(request_external_ip_until(gateway.control(), in(-1ms)));
    EXPECT_FALSE(http_get_until(gateway.url("/rootDesc.xml"), in(0s)));
    EXPECT_TRUE(gateway.requests().empty());
}

TEST(UpnpHttp, ASilentGatewayIsGivenUpAfterTwoSecondsOrTheDeadline) {
    FakeGateway gateway;
    gateway.set_script([](const auto&) { return GatewayReply{.silent = true}; });
    struct Case {
        std::chrono::milliseconds left;
        std::chrono::milliseconds at_least;
        std::chrono::milliseconds below;
    };
    // With 10s left the two-second limit ends the call; with 500ms left the deadline does. The
    // windows do not overlap, since one starts and the other ends at 1900ms, so the two limits can
    // be told apart.
    for (const auto [left, at_least, below] : {Case{10s, 1900ms, 5s}, Case{500ms, 450ms, 1900ms}}) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(request_external_ip_until(gateway.control(), in(left)));
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, at_least) << left.count();
        EXPECT_LT(took, below) << left.count();
    }
}

TEST(UpnpHttp, AnswersLongerThan64KiBAreRefused) {
    FakeGateway gateway;
    // Captured by reference, so the script pads the next answer to the current value. It must be
    // at least the length of the address element before a request is made, as the subtraction is
    // unsigned.
    std::size_t padding = 0;
    gateway.set_script([&](const auto&) {
        const std::string address = "<NewExternalIPAddress>198.18.0.1</NewExternalIPAddress>";
        return GatewayReply{.body = address + std::string(padding - address.size(), ' ')};
    });
    padding = kAnswerBodyLimit;
    EXPECT_EQ(request_external_ip_until(gateway.control(), in(5s)), "198.18.0.1");
    // A body of exactly the limit is accepted and one byte more is not, although the address sits
    // at the very start.
    padding = kAnswerBodyLimit + 1;
    EXPECT_FALSE(request_external_ip_until(gateway.control(), in(5s)));
    padding = 1 << 22;
    EXPECT_FALSE(request_external_ip_until(gateway.control(), in(5s)));
}

TEST(UpnpHttp, ANon2xxAnswerIsLoggedAndFailsTheAction) {
    FakeGateway gateway;
    gateway.set_script([](const auto&) { return GatewayReply{.status = 500, .body = "oops"}; });
    CapturedLog log(kLogTarget);
    EXPECT_FALSE(delete_mapping_until(gateway.control(), 55998, Proto::Udp, in(5s)));
    EXPECT_TRUE(log.contains("UPnP DeletePortMapping returned HTTP 500"));
}

TEST(UpnpHttp, RefusedConnectionsAndBadHeadersGiveNothing) {
    FakeGateway gateway;
    auto control = gateway.control();
    // The service type goes into a header, so a line break in it would add a header of its own;
    // the call fails before anything is sent.
    control.service_type = "urn:x\r\nX-Injected: 1";
    EXPECT_FALSE(request_external_ip_until(control, in(5s)));
    EXPECT_TRUE(gateway.requests().empty());

    gateway.stop();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(request_external_ip_until(gateway.control(), in(5s)));
    // A refused connection returns early and does not use up the two-second limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

}  // namespace
}  // namespace lumaris::service::upnp
