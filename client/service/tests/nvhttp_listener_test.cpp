/*
 * Runs a host on the loopback interface and talks to it through curl, the openssl command and an
 * in-process TLS client, mostly comparing whole replies byte for byte. Expected replies are
 * assembled by reply_of around an XML body, so status line, header order and length are all
 * checked. Tests with their own time limits pass them when they build the host, and tell a
 * time-out from a yielded or refused place by how those limits compare with the client's. The last
 * tests steer the runtime behind the listener through failure, removal and a held request.
 */
#include "gamestream_host_runtime/nvhttp_listener.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sha256.hpp"
#include "support/nvhttp_test_host.hpp"
#include "support/tls_test_client.hpp"
#include "transport_test_support.hpp"

namespace lumaris::service {
namespace {

using namespace std::chrono_literals;
using testing::http_body;
using testing::NvHttpTestHost;
using testing::tls_exchange;

// The root element follows the prolog directly, with no line break between them; the comparisons
// depend on that.
const std::string kListenerProlog = R"(<?xml version="1.0" encoding="utf-8"?>)";

// Each header passed in must bring its own CRLF, because only the blank line that ends the head is
// added here.
std::string get(const std::string& target, const std::string& headers = "Host: 127.0.0.1\r\n") {
    return "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n";
}

// Content-Length is computed from the body, so a body that differs by one byte changes the
// expected header as well. An extra or reordered header from the listener fails every comparison
// made with this.
std::string reply_of(std::uint16_t status, const char* reason, std::string_view body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/xml\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// The answer for an idle host and a request without a token. Once a token is sent or a session
// runs, PairStatus or state differ, so such tests search for single elements instead. Both port
// elements carry the same port.
std::string serverinfo_body(std::uint16_t port) {
    return kListenerProlog +
           "<root status_code=\"200\">\n"
           "    <hostname>Test Mac</hostname>\n"
           "    <uniqueid>host-1</uniqueid>\n"
           "    <PairStatus>0</PairStatus>\n"
           "    <appversion>7.1.0</appversion>\n"
           "    <state>SUNSHINE_STATE_IDLE</state>\n"
           "    <currentgame>0</currentgame>\n"
           "    <ServerCodecModeSupport>257</ServerCodecModeSupport>\n"
           "    <EncoderName>VideoToolbox</EncoderName>\n"
           "    <QualityControlVersion>3</QualityControlVersion>\n"
           "    <InputProtocolVersion>2</InputProtocolVersion>\n"
           "    <MaxLumaPixelsHEVC>8294400</MaxLumaPixelsHEVC>\n"
           "    <HttpsPort>" +
           std::to_string(port) +
           "</HttpsPort>\n"
           "    <ExternalPort>" +
           std::to_string(port) +
           "</ExternalPort>\n"
           "    <mac>00:00:00:00:00:00</mac>\n"
           "    <LocalIP>127.0.0.1</LocalIP>\n"
           "</root>";
}

// Two lowercase digits per byte, high half first: 0x0f becomes "0f". The leading zero keeps the
// text at 64 characters for a 32-byte digest, the form certificate_sha256 is compared in.
std::string digest_hex(const Sha256Digest& digest) {
    std::string text;
    for (const auto byte : digest) {
        static constexpr char kDigits[] = "0123456789abcdef";
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xf];
    }
    return text;
}

struct CommandResult {
    // Stays -1 when the command could not be started, and is also -1 when the shell did not exit
    // normally, so it cannot be mistaken for a real exit code.
    int exit_code = -1;
    std::string output;
};

// Runs a shell command (bounded by `timeout`) and collects its standard output.
CommandResult run(const std::string& command) {
    CommandResult result;
    // In a pipeline the timeout prefix covers the first command; the later ones finish when their
    // input closes.
    FILE* pipe = ::popen(("timeout 20 " + command).c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buffer{};
    // A short read is kept by its exact length, and a read of zero bytes, at the end or on an
    // error, ends the loop.
    while (const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe))
        result.output.append(buffer.data(), got);
    // The result is a wait status, not an exit code, and has to be unpacked before use.
    const int status = ::pclose(pipe);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The options go in unquoted so one string can hold several flags, while the URL is quoted to keep
// the shell from splitting it at an ampersand. With --include the output starts at the status
// line, as reply_of does, and curl's errors land in the same text, so a failed transfer shows up
// in the mismatch.
std::string curl(std::uint16_t port, const std::string& path, const std::string& options = "") {
    return run("curl --insecure --silent --show-error --include --max-time 10 " + options +
               " 'https://127.0.0.1:" + std::to_string(port) + path + "' 2>&1")
        .output;
}

TEST(NvHttpOverTls, CurlReadsTheServerInformationOverTls12And13) {
    NvHttpTestHost host;
    // The flag --tlsv1.2 sets only the lowest version, so --tls-max is needed to keep curl from
    // negotiating 1.3.
    for (const char* version : {"--tlsv1.2 --tls-max 1.2", "--tlsv1.3"}) {
        EXPECT_EQ(curl(host.port, "/serverinfo", version), reply_of(200, "OK", serverinfo_body(host.port))) << version;
    }
}

TEST(NvHttpOverTls, OpensslClientsOfTls12And13SeeThePublishedCertificate) {
    NvHttpTestHost host;
    ASSERT_EQ(host.certificate_sha256.size(), 64u);
    EXPECT_EQ(host.certificate_sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Each use redirects input from /dev/null, so s_client meets the end of its input and quits
    // after the handshake instead of waiting for typing.
    const std::string connect = "openssl s_client -connect 127.0.0.1:" + std::to_string(host.port);
    for (const auto& [version, protocol] :
         {std::pair{"-tls1_2", "New, TLSv1.2, Cipher is"}, std::pair{"-tls1_3", "New, TLSv1.3, Cipher is"}}) {
        const auto session = run(connect + " " + version + " </dev/null 2>&1");
        EXPECT_EQ(session.exit_code, 0) << session.output;
        EXPECT_NE(session.output.find(protocol), std::string::npos) << session.output;
        // Takes the certificate from the session text, turns it into DER and hashes that. With -r
        // the digest comes first on the line, so its first 64 characters are the hex digest.
        const auto digest = run(connect + " " + version +
                                " </dev/null 2>/dev/null | openssl x509 -outform DER | openssl dgst -sha256 -r");
        EXPECT_EQ(digest.output.substr(0, 64), host.certificate_sha256) << version;
    }
    // A client that offers nothing newer than TLS 1.1 is refused.
    const auto old = run(connect + " -tls1_1 -cipher 'DEFAULT@SECLEVEL=0' </dev/null 2>&1");
    // Security level 0 lets the client itself offer TLS 1.1, and the alert text shows that the
    // host turned it down. No certificate may appear, since the refusal has to come before the
    // host sends one.
    EXPECT_NE(old.exit_code, 0) << old.output;
    EXPECT_NE(old.output.find("alert protocol version"), std::string::npos) << old.output;
    EXPECT_EQ(old.output.find("BEGIN CERTIFICATE"), std::string::npos) << old.output;
}

TEST(NvHttpOverTls, EachBindingOfTheTransportHasItsOwnIdentity) {
    boost::asio::io_context io;
    // Every call picks a free port block and runs the bind to its end on the shared context. The
    // first transport is still alive when the second binds.
    const auto bind = [&] {
        return testing_support::complete(
            io, PortableGameStreamTransport::bind({.candidate_blocks = {testing_support::free_loopback_block()},
                                                   .stun = NoStunServer{},
                                                   .bind_address = boost::asio::ip::make_address("127.0.0.1")}));
    };
    const auto first = bind();
    ASSERT_TRUE(first) << first.error().message();
    const auto first_digest = (*first)->tls_identity->certificate_sha256();
    // The published digest must be the SHA-256 of the DER bytes, not of a PEM text.
    EXPECT_EQ(first_digest, digest_hex(sha256((*first)->tls_identity->certificate_der())));
    const auto second = bind();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_NE((*second)->tls_identity->certificate_sha256(), first_digest);
}

TEST(NvHttpOverTls, PairingAndUnknownTargetsGetTheirFixedReplies) {
    NvHttpTestHost host;
    EXPECT_EQ(
        curl(host.port, "/pair?uniqueid=viewer&phrase=getservercert"),
        reply_of(410, "Gone",
                 kListenerProlog + R"(<root status_code="410"><error>Legacy pairing is disabled</error></root>)"));
    // Differs from the served path only in the case of one letter, so path matching has to be
    // case-sensitive.
    EXPECT_EQ(
        curl(host.port, "/Serverinfo"),
        reply_of(404, "Not Found", kListenerProlog + R"(<root status_code="404"><error>Not Found</error></root>)"));
    // A query parameter without an equals sign makes the request bad even though the path is
    // known.
    EXPECT_EQ(
        curl(host.port, "/serverinfo?uniqueid"),
        reply_of(400, "Bad Request", kListenerProlog + R"(<root status_code="400"><error>Bad Request</error></root>)"));
    // None of them reached the runtime.
    EXPECT_EQ(host.runtime->requests.load(), 0);
}

TEST(NvHttpOverTls, ALaunchSpendsItsToken) {
    NvHttpTestHost host;
    const std::string token = host.issue("viewer-a");
    const std::string query = "/launch?hostid=host-1&uniqueid=viewer-a&launch_token=" + token + "&mode=1280x720x60";
    // Asking for server information with the token reports the client as paired but does not spend
    // it: the launch below still succeeds with the same token.
    const std::string paired = curl(host.port, "/serverinfo?hostid=host-1&uniqueid=viewer-a&launch_token=" + token);
    EXPECT_NE(paired.find("<PairStatus>1</PairStatus>"), std::string::npos) << paired;

    const std::string launched = curl(host.port, query);
    ASSERT_TRUE(launched.starts_with("HTTP/1.1 200 OK\r\n")) << launched;
    EXPECT_NE(launched.find("<sessionUrl>rtsp://127.0.0.1:48010/stream</sessionUrl>"), std::string::npos);
    EXPECT_NE(launched.find("<width>1280</width>"), std::string::npos);
    // Asked without a token, so the busy state is visible to clients other than the one that
    // launched.
    EXPECT_NE(curl(host.port, "/serverinfo").find("SUNSHINE_STATE_BUSY"), std::string::npos);

    // Cancelled from the launching address, the session ends; its token stays spent.
    EXPECT_EQ(curl(host.port, "/cancel?hostid=host-1&uniqueid=viewer-a&launch_token=" + token),
              reply_of(200, "OK", kListenerProlog + R"(<root status_code="200"><cancel>1</cancel></root>)"));
    // The very query that succeeded before now gets 401. The cancel in between accepted the spent
    // token, so spending it bars a new launch, not the end of the running session.
    EXPECT_EQ(
        curl(host.port, query),
        reply_of(
            401, "Unauthorized",
            kListenerProlog +
                R"(<root status_code="401"><gamesession>0</gamesession><error>Client not authorized</error></root>)"));
}

TEST(NvHttpOverTls, OneRequestPerConnectionAndTheServerCloses) {
    NvHttpTestHost host;
    // Both requests go out together. The expected result is a single 400, not an answer to the
    // first request with the second dropped.
    const auto exchange = tls_exchange(host.port, get("/serverinfo") + get("/serverinfo"));
    ASSERT_TRUE(exchange.handshake);
    EXPECT_EQ(
        exchange.received,
        reply_of(400, "Bad Request", kListenerProlog + R"(<root status_code="400"><error>Bad Request</error></root>)"));
    EXPECT_TRUE(exchange.closed_cleanly);

    const auto served = tls_exchange(host.port, get("/serverinfo"));
    EXPECT_EQ(served.received, reply_of(200, "OK", serverinfo_body(host.port)));
    EXPECT_TRUE(served.closed_cleanly);
    // A missing peer certificate becomes an empty string, so it cannot pass for the digest of
    // empty input.
    EXPECT_EQ(served.peer_certificate_der.empty() ? std::string() : digest_hex(sha256(served.peer_certificate_der)),
              host.certificate_sha256);
}

TEST(NvHttpLimits, HeadsUpToTheLimitAreServedAndLongerOnesRefused) {
    NvHttpTestHost host;
    const std::string prefix = "GET /serverinfo HTTP/1.1\r\nHost: h\r\nX: ";
    // The prefix is 38 bytes and the closing blank line sequence 4, so the filler is
    // kMaxNvHttpHead - 42 bytes and the head is exactly as long as allowed.
    const std::string at_limit = prefix + std::string(kMaxNvHttpHead - prefix.size() - 4, 'v') + "\r\n\r\n";
    EXPECT_EQ(tls_exchange(host.port, at_limit).received, reply_of(200, "OK", serverinfo_body(host.port)));

    // One byte past the limit and without a blank line, so the refusal has to come without the end
    // of the head ever arriving.
    const std::string over = prefix + std::string(kMaxNvHttpHead + 1 - prefix.size(), 'v');
    EXPECT_EQ(tls_exchange(host.port, over).received,
              reply_of(400, "Bad Request",
                       kListenerProlog + R"(<root status_code="400"><error>Malformed request</error></root>)"));

    // The filler alone is as long as the request line may be, so the method and path push it over.
    // The error text is Bad Request here, against Malformed request for a head that is too long.
    const std::string long_line = get("/serverinfo?a=" + std::string(kMaxNvHttpRequestLine, 'v'));
    EXPECT_EQ(
        tls_exchange(host.port, long_line).received,
        reply_of(400, "Bad Request", kListenerProlog + R"(<root status_code="400"><error>Bad Request</error></root>)"));
}

TEST(NvHttpLimits, ASilentPeerAfterTheHandshakeGetsMalformedRequest) {
    // The short limit is the one for the request head; the handshake keeps 5 s, so it completes
    // and the reply can travel over TLS.
    NvHttpTestHost host({.handshake = 5s, .request_head = 300ms});
    const auto started = std::chrono::steady_clock::now();
    const auto exchange = tls_exchange(host.port, "");
    ASSERT_TRUE(exchange.handshake);
    // The clock started before the handshake, which can only lengthen the measured time. The bound
    // sits 50 ms under the 300 ms limit as slack.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    EXPECT_EQ(exchange.received,
              reply_of(400, "Bad Request",
                       kListenerProlog + R"(<root status_code="400"><error>Malformed request</error></root>)"));
}

// Sixteen connections from four loopback sources, four each, in the order they were opened.
std::vector<std::unique_ptr<testing::LoopbackConnection>> fill_every_place(std::uint16_t port) {
    static const char* const kSources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    std::vector<std::unique_ptr<testing::LoopbackConnection>> held;
    for (std::size_t i = 0; i < kMaxNvHttpConnections; ++i) {
        held.push_back(
            std::make_unique<testing::LoopbackConnection>(port, 10s, kSources[i / kMaxNvHttpConnectionsPerSource]));
    }
    return held;
}

TEST(NvHttpLimits, ASeventeenthConnectionWaitsWhileEveryPlaceIsBusy) {
    constexpr auto kHandshakeLimit = 1s;
    // Here the places free only when the handshake limit runs out. Having sent a byte, these
    // connections do not yield to a waiting one as silent ones do.
    NvHttpTestHost host({.handshake = kHandshakeLimit, .request_head = 5s});
    auto busy = fill_every_place(host.port);
    for (auto& connection : busy) {
        ASSERT_TRUE(connection->connected());
        // The first byte of a handshake that never goes on.
        ASSERT_EQ(::send(connection->fd(), "\x16", 1, 0), 1);
    }
    const auto started = std::chrono::steady_clock::now();
    const auto seventeenth = tls_exchange(host.port, get("/serverinfo"));
    const auto waited = std::chrono::steady_clock::now() - started;
    // Compared before the timing, since a refused connection could also come back after the limit.
    EXPECT_EQ(seventeenth.received, reply_of(200, "OK", serverinfo_body(host.port)));
    // Served only once a place freed: the busy connections were accepted first.
    EXPECT_GE(waited, kHandshakeLimit - 200ms);
    EXPECT_LT(waited, kHandshakeLimit + 8s);
    // A handshake that ran out of time ends without a single byte of reply.
    for (auto& connection : busy) {
        bool closed = false;
        EXPECT_EQ(connection->read_to_end(&closed), "");
        EXPECT_TRUE(closed);
    }
}

TEST(NvHttpLimits, ASilentConnectionGivesItsPlaceToAWaitingOne) {
    // Far beyond the client's 10 s read limit: only a yielded place can serve the request.
    NvHttpTestHost host({.handshake = 60s, .request_head = 5s});
    auto silent = fill_every_place(host.port);
    for (const auto& connection : silent) ASSERT_TRUE(connection->connected());

    // The address is not one of the four that hold places, so the limit per source plays no part
    // and only the total is tested.
    const auto waiting = tls_exchange(host.port, get("/serverinfo"), TLS1_2_VERSION, TLS1_3_VERSION, 10s, "127.0.0.6");
    EXPECT_EQ(waiting.received, reply_of(200, "OK", serverinfo_body(host.port)));
    bool closed = false;
    // The front of the list is the connection opened first, which is the one expected to yield.
    EXPECT_EQ(silent.front()->read_to_end(&closed), "");
    EXPECT_TRUE(closed) << "the oldest silent connection yielded, without a reply";
}

TEST(NvHttpLimits, OneSourceHoldsAtMostFourPlaces) {
    NvHttpTestHost host({.handshake = 60s, .request_head = 5s});
    std::vector<std::unique_ptr<testing::LoopbackConnection>> held;
    for (std::size_t i = 0; i < kMaxNvHttpConnectionsPerSource; ++i) {
        held.push_back(std::make_unique<testing::LoopbackConnection>(host.port, 10s, "127.0.0.2"));
        ASSERT_TRUE(held.back()->connected());
    }
    testing::LoopbackConnection fifth(host.port, 10s, "127.0.0.2");
    ASSERT_TRUE(fifth.connected());
    bool closed = false;
    // The TCP connect succeeded, so the refusal shows as a close without data. With a handshake
    // limit of 60 s and a client read limit of 10 s, a time-out cannot be the cause.
    EXPECT_EQ(fifth.read_to_end(&closed), "");
    EXPECT_TRUE(closed) << "closed at once, long before any time limit";

    // Another address is still served, which shows that the limit counts per source and that
    // places were left.
    const auto other = tls_exchange(host.port, get("/serverinfo"), TLS1_2_VERSION, TLS1_3_VERSION, 10s, "127.0.0.3");
    EXPECT_EQ(other.received, reply_of(200, "OK", serverinfo_body(host.port)));
}

TEST(NvHttpRuntime, AGoneOrFailingRuntimeIsAnsweredWithoutIt) {
    NvHttpTestHost host;
    // The runtime still exists but fails its request; after the reset below it is gone, and the
    // error text must tell the two cases apart.
    host.runtime->fail = true;
    EXPECT_EQ(
        tls_exchange(host.port, get("/serverinfo")).received,
        reply_of(503, "Service Unavailable",
                 kListenerProlog + R"(<root status_code="503"><error>GameStream runtime unavailable</error></root>)"));
    host.runtime.reset();
    EXPECT_EQ(tls_exchange(host.port, get("/serverinfo")).received,
              reply_of(503, "Service Unavailable",
                       kListenerProlog + R"(<root status_code="503"><error>GameStream host stopped</error></root>)"));
}

TEST(NvHttpRuntime, ShutdownCancelsOpenConnectionsAndEndsTheListener) {
    NvHttpTestHost host;
    // Keeps the request pending inside the runtime, so shutdown meets one connection in
    // mid-request and, with the one below, one that has sent nothing.
    host.runtime->hold = true;
    testing::LoopbackConnection waiting(host.port);
    std::thread client([&] {
        // Blocks in the runtime until the listener cancels it.
        const auto exchange = tls_exchange(host.port, get("/serverinfo"));
        EXPECT_TRUE(exchange.handshake);
        EXPECT_EQ(exchange.received, "");
    });
    // Waits until the request has reached the runtime. Stopping earlier could end the connection
    // before there was anything to cancel, and the count of one checked later would not hold.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (host.runtime->requests.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(host.runtime->requests.load(), 1);
    // Has to come before the join: the client thread is released only when the stop cancels its
    // request.
    EXPECT_TRUE(host.stop());
    client.join();
    EXPECT_EQ(host.runtime->cancelled.load(), 1);
    bool closed = false;
    EXPECT_EQ(waiting.read_to_end(&closed), "");
    EXPECT_TRUE(closed);
    // Nothing listens any more.
    EXPECT_FALSE(tls_exchange(host.port, get("/serverinfo"), TLS1_2_VERSION, TLS1_3_VERSION, 500ms).handshake);
}

}  // namespace
}  // namespace lumaris::service
