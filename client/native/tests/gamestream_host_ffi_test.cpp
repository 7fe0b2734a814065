/*
 * Tests how JSON commands become typed requests and how results become JSON text. command() builds
 * the input document; decode_host_command yields one of several request types or an error text,
 * and the tests pick the expected type with std::get. In the other direction start_info_response,
 * probe_response and failure build JSON values, and write_host_reply turns such a value into text,
 * or into one fixed reply when it cannot. The last test covers emptying the strings of a JSON
 * document.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "gamestream_host_ffi/host_command_arguments.hpp"
#include "gamestream_host_ffi/host_command_envelope.hpp"
#include "gamestream_host_ffi/host_command_replies.hpp"

// The bridge's pieces that need no host: argument reading and the replies it writes. The
// envelope as callers meet it is tested through the built library (tests/host_bridge).
namespace lumaris::native {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

// The version is set here, over any value the caller gave, so that the tests fail or pass on their
// own arguments. The arguments have to be a JSON object, because adding a key to an array or a
// plain value throws.
json command(const std::string& method, json arguments) {
    arguments["abi_version"] = 2;
    return json{{"method", method}, {"arguments", std::move(arguments)}};
}

TEST(HostCommandArguments, OptionalKeysOfAnotherTypeCountAsAbsent) {
    const auto cursor = [](json value) {
        // The nested braces become a JSON object because each inner pair starts with a string.
        // Only a real JSON true switches the option on; the text "true" and the number 1 leave it
        // off without making the command fail.
        const auto call = decode_host_command(
            command("authorize", {{"viewer_id", "v"}, {"host_id", "h"}, {"capture_cursor", std::move(value)}}));
        return std::get<HostAuthorize>(*call).capture_cursor;
    };
    EXPECT_TRUE(cursor(true));
    EXPECT_FALSE(cursor(false));
    EXPECT_FALSE(cursor("true"));
    EXPECT_FALSE(cursor(1));
    const auto without = decode_host_command(command("authorize", {{"viewer_id", "v"}, {"host_id", "h"}}));
    EXPECT_FALSE(std::get<HostAuthorize>(*without).capture_cursor);

    // A launch token of the wrong type is dropped and the command still decodes, unlike display_id
    // in the same command, which is required and fails when its type is wrong.
    const auto numeric_token =
        decode_host_command(command("set_display", {{"viewer_id", "v"}, {"display_id", 3}, {"launch_token", 7}}));
    EXPECT_FALSE(std::get<HostSetDisplay>(*numeric_token).launch_token);
    const auto token =
        decode_host_command(command("set_display", {{"viewer_id", "v"}, {"display_id", 3}, {"launch_token", "t"}}));
    EXPECT_EQ(std::get<HostSetDisplay>(*token).launch_token->view(), "t");
}

TEST(HostCommandArguments, DisplayIdentifiersAreUnsigned32BitIntegers) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> expected;
    };
    // The values are JSON text because the parser decides their type. 1e3 and 2.0 become
    // floating-point numbers and are refused although they are whole; -0 is an integer equal to 0
    // and passes. 4294967296 is 2^32, one above the range, and 18446744073709551616 is 2^64, too
    // large for an integer, so it is parsed as floating point.
    const Case cases[] = {
        {"0", 0},
        {"4294967295", 4294967295u},
        {"-0", 0},
        {"4294967296", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {"2.0", std::nullopt},
        {"\"7\"", std::nullopt},
        {"null", std::nullopt},
        {"18446744073709551616", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto call =
            decode_host_command(command("set_display", {{"viewer_id", "v"}, {"display_id", json::parse(c.text)}}));
        if (c.expected) {
            // The message may call error() because gtest evaluates what is streamed only when the
            // assertion fails, that is, when there is an error to read.
            ASSERT_TRUE(call) << c.text << ": " << call.error();
            EXPECT_EQ(std::get<HostSetDisplay>(*call).display_id, *c.expected) << c.text;
        } else {
            EXPECT_EQ(call.error(), "Missing macOS GameStream display identifier") << c.text;
        }
    }
}

TEST(HostCommandArguments, AControlQueryBecomesTheRequestsQuery) {
    const auto call = decode_host_command(command(
        "control", {{"viewer_id", "v"}, {"path", "/launch"}, {"query", {{"uniqueid", "v"}, {"mode", "1x1x1"}}}}));
    ASSERT_TRUE(call);
    const auto& control = std::get<HostControl>(*call);
    EXPECT_EQ(control.path, "/launch");
    EXPECT_EQ(control.query.size(), 2u);
    EXPECT_EQ(control.query.find("mode"), "1x1x1");
    // A query that is not an object fails the whole command, in contrast to the optional keys
    // above that are ignored when their type is wrong.
    EXPECT_EQ(
        decode_host_command(command("control", {{"viewer_id", "v"}, {"path", "/x"}, {"query", json::array()}})).error(),
        "Malformed GameStream control request");
}

TEST(HostCommandReplies, SocketAddressesAsText) {
    // The scope is set separately and appears in the text only when it is not 0. It is expected as
    // the number, %3, inside the brackets that keep the colons of an IPv6 address apart from the
    // port.
    const auto v6 = [](const char* text, unsigned long scope) {
        auto address = asio::ip::make_address_v6(text);
        address.scope_id(scope);
        return asio::ip::address(address);
    };
    EXPECT_EQ(socket_address_text(asio::ip::make_address("198.51.100.7"), 47989), "198.51.100.7:47989");
    EXPECT_EQ(socket_address_text(v6("2001:db8::1", 0), 47998), "[2001:db8::1]:47998");
    EXPECT_EQ(socket_address_text(v6("fe80::1", 3), 47999), "[fe80::1%3]:47999");
}

TEST(HostCommandReplies, StartInformationInKeyOrder) {
    const auto local = asio::ip::make_address_v4("192.168.1.20");
    const service::PortableGameStreamHostStartInfo info{
        .local_ip = local,
        .certificate_sha256 = std::string(64, 'a'),
        .addresses = {{local, 48989}},
        .video_candidates = {{local, 48998}, {asio::ip::make_address("203.0.113.9"), 40000}},
        .audio_candidates = {{local, 49000}},
        .control_candidates = {{local, 48999}},
        .registration_generation = 18446744073709551615u,
    };
    // The comparison is on text, so key order counts: it is alphabetical, not the order of the
    // fields above. The port 47989 is expected although the addresses given here use 48989, so it
    // is not taken from them. The generation is 2^64 - 1 and must be written with all its digits,
    // which a floating-point value could not keep.
    EXPECT_EQ(write_host_reply(start_info_response(info)),
              R"({"addresses":["192.168.1.20:48989"],"certificate_sha256":")" + std::string(64, 'a') +
                  R"(","local_ip":"192.168.1.20","port":47989,"registration_generation":18446744073709551615,)"
                  R"("running":true,"success":true,"udp_candidates":{"audio":["192.168.1.20:49000"],)"
                  R"("control":["192.168.1.20:48999"],"video":["192.168.1.20:48998","203.0.113.9:40000"]}})");
}

TEST(HostCommandReplies, ProbeNamesWhatIsMissing) {
    using service::GsVideoCodec;
    struct Case {
        const char* name;
        HostProbeFacts facts;
        bool ready;
        bool h264_capture;
        json error;
    };
    const service::GameStreamCapabilities full{.codecs = {GsVideoCodec::H264}, .system_audio = true};
    const service::GameStreamCapabilities silent{.codecs = {GsVideoCodec::H264}, .system_audio = false};
    const service::GameStreamCapabilities hevc_only{.codecs = {GsVideoCodec::H265}, .system_audio = true};
    // The two numbers are the screen permission and input_trusted, and each counts as granted only
    // when it is exactly 1. Being ready takes both of them, H.264 and system audio. h264_capture
    // depends on the codec and the screen permission alone, so it stays true without accessibility
    // but turns false when the screen value is 0 or 2.
    const Case cases[] = {
        {"everything", {full, 1, 1}, true, true, nullptr},
        {"no screen recording",
         {full, 0, 1},
         false,
         false,
         "Screen capture and input injection are not allowed on this computer"},
        {"no accessibility",
         {full, 1, 0},
         false,
         true,
         "Screen capture and input injection are not allowed on this computer"},
        {"only exactly 1 grants",
         {full, 2, 1},
         false,
         false,
         "Screen capture and input injection are not allowed on this computer"},
        {"no system audio", {silent, 1, 1}, false, true, "H.264 capture or system audio (PulseAudio) is unavailable"},
        {"no H.264", {hevc_only, 1, 1}, false, false, "H.264 capture or system audio (PulseAudio) is unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reply is const, so looking up a key does not add it; every key read below has to be
        // there already.
        const auto reply = probe_response(c.facts);
        EXPECT_EQ(reply["ready"], c.ready);
        EXPECT_EQ(reply["h264_capture"], c.h264_capture);
        EXPECT_EQ(reply["input_injection"], c.facts.input_trusted == 1);
        EXPECT_EQ(reply["system_audio"], c.facts.capabilities.system_audio);
        EXPECT_EQ(reply["error"], c.error);
        EXPECT_EQ(reply["abi_version"], 2);
        // These are true in each case, including those where the computer is not ready.
        for (const char* key :
             {"protected_control_plane", "video_udp", "audio_udp", "control_udp", "lifecycle_cleanup"})
            EXPECT_EQ(reply[key], true) << key;
        // A probe that finds something missing is still an answered probe, so its reply lacks the
        // success key that failure() writes.
        EXPECT_FALSE(reply.contains("success"));
    }
}

// The fixed reply is the 32 characters of its message plus 28 of JSON around it, 60 in all. It
// must equal what failure() would build, so callers can read it like any other error.
TEST(HostCommandReplies, AReplyThatCannotBeWrittenBecomesTheFixedFailure) {
    EXPECT_EQ(kUnwritableReply.size(), 60u);
    EXPECT_EQ(json::parse(kUnwritableReply), failure("Could not encode native response"));
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so the text
    // cannot be written as JSON.
    EXPECT_EQ(write_host_reply(failure("\xC3\x28")), kUnwritableReply) << "invalid UTF-8";
    EXPECT_EQ(write_host_reply(failure(std::string(kMaxHostReplyBytes, 'x'))), kUnwritableReply);
    // {"error":"...","success":false} adds 28 bytes to the text.
    EXPECT_EQ(write_host_reply(failure(std::string(kMaxHostReplyBytes - 28, 'x'))).size(), kMaxHostReplyBytes);
    // With the 28 bytes around it this text comes to one byte over the limit, while the one before
    // fits exactly.
    EXPECT_EQ(write_host_reply(failure(std::string(kMaxHostReplyBytes - 27, 'x'))), kUnwritableReply);
    // The control character and the quote are escaped, so a reply can be longer than its message
    // plus 28.
    EXPECT_EQ(write_host_reply(failure("a\x01\"b")), R"({"error":"a\u0001\"b","success":false})");
}

// Strings are emptied at any depth, in arrays and in objects, while keys, numbers and the
// structure stay as they were.
TEST(HostCommandEnvelope, WipingReachesEveryString) {
    auto value = json::parse(R"({"a":["token",{"b":"secret"}],"c":"x","d":1})");
    wipe_json_strings(value);
    EXPECT_EQ(value, json::parse(R"({"a":["",{"b":""}],"c":"","d":1})"));
}

}  // namespace
}  // namespace lumaris::native
