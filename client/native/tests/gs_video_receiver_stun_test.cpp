/*
 * Tests how the video receiver learns its public address through STUN, at three levels. Small
 * builders assemble binding responses byte by byte, and a table of them goes straight to the
 * parser. The fixture then runs a receiver against a loopback socket that plays the server, with
 * time moved by hand; a test must call ask() before it answers, because a valid response repeats
 * the transaction id of the request. Finally the C interface is run against a real coturn server,
 * where one is installed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gamestream_video_receiver/receiver_registry.hpp"
#include "gamestream_video_receiver/receiver_stun.hpp"
#include "lumaris_native.h"
#include "receiver_test_support.hpp"
#include "transport_test_support.hpp"

namespace lumaris::native {
namespace {

using namespace testing_support;
namespace stun = service::gamestream::stun;

// The upper half of the STUN magic cookie 0x2112A442; a mapped port is XORed with these 16 bits,
// an IPv4 address with all 32.
constexpr std::uint16_t kCookieHigh = 0x2112;

// STUN fields are in network byte order, so the high byte goes first: 0x2112 becomes 0x21, 0x12.
void put_be16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}
void put_be32(Bytes& out, std::uint32_t value) {
    put_be16(out, static_cast<std::uint16_t>(value >> 16));
    put_be16(out, static_cast<std::uint16_t>(value));
}

// The length field gives the size of the value without padding, while the attribute itself is
// filled up to a multiple of 4. A 5-byte value has length 5 but takes 4 + 5 = 9, rounded up to 12
// bytes.
Bytes attribute(std::uint16_t type, Bytes value) {
    Bytes out;
    put_be16(out, type);
    put_be16(out, static_cast<std::uint16_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    out.resize((out.size() + 3) / 4 * 4, 0);
    return out;
}

// The second byte, 1, is the IPv4 family. Port 40000 is 0x9C40 and goes out as 0x9C40 ^ 0x2112 =
// 0xBD52. The value is 8 bytes long, which makes the attribute 12. A nonzero `reserved` builds a
// malformed one.
Bytes xor_mapped_ipv4(Ipv4 address, std::uint16_t port, std::uint8_t reserved = 0) {
    Bytes value = {reserved, 1};
    put_be16(value, port ^ kCookieHigh);
    put_be32(value, address ^ stun::kMagicCookie);
    return attribute(0x0020, value);
}

Bytes xor_mapped_ipv6() {
    Bytes value = {0, 2};
    put_be16(value, 5000 ^ kCookieHigh);
    // Fills up the 16 address bytes after family and port. Their content does not matter, as the
    // tests expect an IPv6 address to be passed over.
    value.resize(20, 0x11);
    return attribute(0x0020, value);
}

// Writes the 20-byte header (type, length, cookie, transaction id) and then the attributes. The
// length counts only the attributes, so one mapped IPv4 address gives 12 in a message of 32 bytes.
// Type 0x0101 is a binding success, 0x0111 a binding error.
Bytes binding_response(const stun::TransactionId& id, const std::vector<Bytes>& attributes,
                       std::uint16_t type = 0x0101) {
    Bytes body;
    for (const auto& a : attributes) body.insert(body.end(), a.begin(), a.end());
    Bytes out;
    put_be16(out, type);
    put_be16(out, static_cast<std::uint16_t>(body.size()));
    put_be32(out, stun::kMagicCookie);
    out.insert(out.end(), id.begin(), id.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

const stun::TransactionId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
constexpr Ipv4 kMapped = 0xCB007107;  // 203.0.113.7

TEST(ReceiverStun, OnlyASuccessToThisTransactionWithAnIpv4MappedAddressIsAnAnswer) {
    const auto good = xor_mapped_ipv4(kMapped, 40000);
    auto other_id = kId;
    // Changes a single bit in the last byte, so a comparison that stops early would be caught.
    other_id[11] ^= 1;
    // Overwrites the length field at bytes 2 and 3 and leaves the rest as it was. The true length
    // is 12: 11 breaks the multiple-of-4 rule, and 16 claims 4 bytes that are not there.
    auto with_length = [](Bytes message, std::uint16_t length) {
        message[2] = static_cast<std::uint8_t>(length >> 8);
        message[3] = static_cast<std::uint8_t>(length);
        return message;
    };
    const auto complete = binding_response(kId, {good});
    auto overrunning = complete;
    // The first attribute starts at byte 20, so its length is in bytes 22 and 23. It claims 12
    // where 8 bytes of value follow.
    overrunning[22] = 0;
    overrunning[23] = 12;  // the attribute claims more than the message holds
    struct Case {
        const char* name;
        Bytes message;
        bool answered;
    };
    const Case cases[] = {
        {"mapped address alone", complete, true},
        {"after a padded attribute", binding_response(kId, {attribute(0x8022, Bytes(5, 'x')), good}), true},
        {"after an IPv6 mapped address", binding_response(kId, {xor_mapped_ipv6(), good}), true},
        {"trailing bytes after the message",
         [&] {
             auto m = binding_response(kId, {good});
             // The header still says 12, so this 33rd byte lies outside the message and must not
             // spoil the answer.
             m.push_back(0);
             return m;
         }(),
         true},
        {"IPv6 only", binding_response(kId, {xor_mapped_ipv6()}), false},
        {"no mapped address", binding_response(kId, {attribute(0x8022, Bytes(4, 'x'))}), false},
        {"another transaction", binding_response(other_id, {good}), false},
        {"an error response", binding_response(kId, {good}, 0x0111), false},
        {"message length 0", with_length(binding_response(kId, {good}), 0), false},
        {"message length not a multiple of 4", with_length(binding_response(kId, {good}), 11), false},
        {"message length beyond the datagram", with_length(binding_response(kId, {good}), 16), false},
        {"attribute beyond the message", overrunning, false},
        {"reserved byte set", binding_response(kId, {xor_mapped_ipv4(kMapped, 40000, 1)}), false},
        {"port 0", binding_response(kId, {xor_mapped_ipv4(kMapped, 0)}), false},
        {"shorter than a header", Bytes(complete.begin(), complete.begin() + 19), false},
    };
    for (const Case& c : cases) {
        const auto answer = stun_answer_ipv4(c.message, kId);
        EXPECT_EQ(answer.has_value(), c.answered) << c.name;
        if (answer) {
            EXPECT_EQ(answer->first, kMapped) << c.name;
            EXPECT_EQ(answer->second, 40000) << c.name;
        }
    }
}

// A receiver whose STUN server is a socket of the test's, on a clock the test drives.
class ReceiverStunExchange : public ::testing::Test {
protected:
    void SetUp() override {
        ConfigDocument config;
        config.host_port = host.port();
        handle = registry.start(config.text());
        ASSERT_NE(handle, 0u);
        local_port = registry.read_stats(handle)->local_port;
    }

    // Asks for a STUN exchange and answers the request the server got with its transaction id.
    stun::TransactionId ask(std::uint64_t request_id) {
        const std::string text = R"({"command":"stun","host":"127.0.0.1","port":)" + std::to_string(server.port()) +
                                 R"(,"requestId":)" + std::to_string(request_id) + "}";
        // "Queued" means that the command was accepted, not carried out. Waiting for the request
        // at the server socket is what shows that the exchange has begun.
        EXPECT_EQ(registry.command(handle, text), ReceiverRegistry::CommandResult::Queued);
        const auto request = server.receive();
        stun::TransactionId id{};
        // A request without attributes is just the 20-byte header. ASSERT macros cannot be used in
        // a function that returns a value, hence ADD_FAILURE and an all-zero id.
        if (!request || request->bytes.size() != 20) {
            ADD_FAILURE() << "no binding request";
            return id;
        }
        // The request has to leave from the receiver's own media port, since the address the
        // server reports is valid for that socket.
        EXPECT_EQ(request->from_port, local_port);
        std::copy(request->bytes.begin() + 8, request->bytes.end(), id.begin());
        return id;
    }

    LumarisGsReceiverStats stats() { return registry.read_stats(handle).value(); }
    std::string reflexive_address() {
        const auto document = nlohmann::json::parse(registry.snapshot(handle));
        return document["reflexiveAddress"].is_null() ? "null" : document["reflexiveAddress"].get<std::string>();
    }
    // Waits for the receiver to take what was sent off its socket. No punch happens in these
    // tests, so the count of datagrams seen is no help here.
    void drain() {
        ASSERT_TRUE(wait_until([&] { return udp_receive_queue_empty(local_port); }));
    }

    // Declared before the registry, whose initializer uses it.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ReceiverRegistry registry{clock};
    HostSocket host;
    HostSocket server;
    std::uint64_t handle = 0;
    std::uint16_t local_port = 0;
};

TEST_F(ReceiverStunExchange, TheServersAnswerGivesTheReflexiveAddress) {
    const auto id = ask(41);
    EXPECT_EQ(stats().stun_complete, 0);
    EXPECT_EQ(stats().stun_request_id, 41u);
    // The 3-byte attribute is padded to 8 bytes in all, so the mapped address is found only if the
    // padding is skipped.
    server.send(binding_response(id, {attribute(0x8022, Bytes(3, 'x')), xor_mapped_ipv4(kMapped, 40000)}), local_port);
    ASSERT_TRUE(wait_until([&] { return stats().stun_complete == 1; }));
    EXPECT_EQ(reflexive_address(), "203.0.113.7:40000");
    EXPECT_EQ(stats().reflexive_ipv4, kMapped);
    EXPECT_EQ(stats().reflexive_port, 40000);

    // A new exchange forgets the old address while it is pending.
    ask(42);
    ASSERT_TRUE(wait_until([&] { return stats().stun_complete == 0; }));
    EXPECT_EQ(reflexive_address(), "null");
    EXPECT_EQ(stats().reflexive_ipv4, 0u);
}

// One answer has a wrong transaction id, the other the right id but a wrong sender port. Neither
// may end the exchange.
TEST_F(ReceiverStunExchange, OtherAnswersAreIgnoredUntilTheExchangeTimesOut) {
    const auto id = ask(7);
    auto other_id = id;
    other_id[0] ^= 0xff;
    server.send(binding_response(other_id, {xor_mapped_ipv4(kMapped, 40000)}), local_port);
    HostSocket other_port;
    other_port.send(binding_response(id, {xor_mapped_ipv4(kMapped, 40000)}), local_port);
    // Both answers must be off the socket before time moves, or they could be turned down for
    // being late rather than for being wrong.
    drain();
    clock->advance(700ms);
    // The clock stands at exactly 700 ms, which is still in time. The 100 ms here are real time,
    // in which the receiver's thread gets its turns.
    EXPECT_FALSE(wait_until([&] { return stats().stun_complete == 1; }, 100ms));  // not past the deadline yet
    EXPECT_EQ(reflexive_address(), "null");

    clock->advance(1ms);
    // At 701 ms the exchange is over. Completion says only that it has ended; the null address
    // tells a timeout from an answer.
    ASSERT_TRUE(wait_until([&] { return stats().stun_complete == 1; }));
    EXPECT_EQ(reflexive_address(), "null");
    EXPECT_EQ(stats().stun_request_id, 7u);
    // A late answer to the finished exchange changes nothing.
    server.send(binding_response(id, {xor_mapped_ipv4(kMapped, 40000)}), local_port);
    drain();
    EXPECT_EQ(reflexive_address(), "null");
}

// The two answers carry different ports, so the port reported shows which exchange was believed.
TEST_F(ReceiverStunExchange, ASecondRequestReplacesThePendingOne) {
    const auto first = ask(1);
    const auto second = ask(2);
    server.send(binding_response(first, {xor_mapped_ipv4(kMapped, 1111)}), local_port);
    drain();
    EXPECT_EQ(stats().stun_complete, 0);
    server.send(binding_response(second, {xor_mapped_ipv4(kMapped, 2222)}), local_port);
    ASSERT_TRUE(wait_until([&] { return stats().stun_complete == 1; }));
    EXPECT_EQ(reflexive_address(), "203.0.113.7:2222");
    EXPECT_EQ(stats().stun_request_id, 2u);
}

TEST(ReceiverStunWithCoturn, ReportsTheAddressTheServerSaw) {
    auto server = service::testing_support::CoturnStunServer::start();
    // Only a missing turnserver skips the test; if it is installed but does not start, the test
    // fails.
    if (!server && server.error() == "turnserver is not installed") GTEST_SKIP() << server.error();
    ASSERT_TRUE(server.has_value()) << server.error();

    const auto handle = lumaris_gs_video_receiver_start(ConfigDocument{}.text().c_str());
    ASSERT_NE(handle, 0u);
    // The request id is 2^53 + 1, which a double cannot hold. It comes back unchanged only if it
    // stays an integer on the way through the JSON command, the stats and the snapshot.
    const std::string command = R"({"command":"stun","host":"127.0.0.1","port":)" +
                                std::to_string((*server)->endpoint().port()) + R"(,"requestId":9007199254740993})";
    ASSERT_EQ(lumaris_gs_video_receiver_command(handle, command.c_str()), 0);
    LumarisGsReceiverStats stats{};
    EXPECT_TRUE(wait_until(
        [&] { return lumaris_gs_video_receiver_read_stats(handle, &stats) == 0 && stats.stun_complete == 1; }));
    EXPECT_EQ(stats.reflexive_ipv4, 0x7F000001u);
    // No address translation takes place on loopback, so the server sees the receiver's own port.
    EXPECT_EQ(stats.reflexive_port, stats.local_port);
    EXPECT_EQ(stats.stun_request_id, 9007199254740993u);

    char* snapshot = lumaris_gs_video_receiver_snapshot(handle);
    ASSERT_NE(snapshot, nullptr);
    const auto document = nlohmann::json::parse(snapshot);
    // The parsed document has its own copy of the text, so the string can be freed before the
    // checks, and is freed even if they fail.
    lumaris_gs_video_receiver_string_free(snapshot);
    EXPECT_EQ(document["reflexiveAddress"], "127.0.0.1:" + std::to_string(stats.local_port));
    EXPECT_EQ(document["stunRequestId"], 9007199254740993u);
    lumaris_gs_video_receiver_stop(handle);
}

}  // namespace
}  // namespace lumaris::native
