/*
 * Checks how the receiver's two JSON inputs, its configuration and its commands, are parsed and
 * which error a bad one gives. Most cases sit in tables: a row holds a document and the expected
 * error, expect_outcomes() runs the parser over the rows, and error_of() reduces the result to
 * something comparable. Configuration rows start from the valid ConfigDocument and spoil one
 * thing, either in the JSON tree through config_with() or directly in the text. Further checks
 * then read the parsed values back, since the tables look only at errors.
 */
#include "gamestream_video_receiver/receiver_documents.hpp"

#include <gtest/gtest.h>

#include <string>

#include "receiver_test_support.hpp"

namespace lumaris::native {
namespace {

using testing_support::ConfigDocument;

// The text is part of the row so that a failure can print the exact document that was parsed.
struct DocumentCase {
    const char* name;
    std::string text;
    std::optional<DocumentError> error;  // none: accepted
};

// Starts from a fresh valid document each time, so a row differs from an accepted one only by its
// own change and the error can be put down to it.
std::string config_with(const std::function<void(nlohmann::ordered_json&)>& change) {
    auto document = ConfigDocument{}.json();
    change(document);
    return document.dump();
}

// Drops the parsed value and keeps only the error. Accepted becomes an empty optional, the same
// form in which DocumentCase states it.
template <typename T>
std::optional<DocumentError> error_of(const std::expected<T, DocumentError>& result) {
    if (result) return std::nullopt;
    return result.error();
}

// The table size is deduced from the array, and the parser is a template parameter because the two
// parsers return different result types.
template <std::size_t N, typename Parse>
void expect_outcomes(const DocumentCase (&cases)[N], Parse parse) {
    for (const auto& c : cases) EXPECT_EQ(error_of(parse(c.text)), c.error) << c.name << ": " << c.text;
}

// Edits the text itself, for faults that a JSON tree cannot hold, such as a number beyond 64 bits
// or a broken UTF-8 byte. Only the first match is replaced.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    // If a default in ConfigDocument changes, the pattern is no longer found. Throwing makes that
    // visible; returning the text unchanged would test a valid document under the wrong name.
    if (at == std::string::npos) throw std::logic_error("nothing to replace");
    return text.replace(at, from.size(), to);
}

TEST(ReceiverConfigDocument, AcceptsAndRefusesAsItsTableSays) {
    // Kept as text because several rows cut or extend it by characters. The duplicate-key row
    // removes the closing brace and appends hostPort again: even a repeat with the same value is
    // refused.
    const std::string valid = ConfigDocument{}.text();
    const DocumentCase cases[] = {
        {"valid, without sessionId", valid, std::nullopt},
        {"sessionId null", config_with([](auto& d) { d["sessionId"] = nullptr; }), std::nullopt},
        {"sessionId 2^32-1", config_with([](auto& d) { d["sessionId"] = 4294967295u; }), std::nullopt},
        {"largest buffers", config_with([](auto& d) {
             // These four are the largest accepted values. Rows further down exceed them by one,
             // for example 16385 packets or 9 frames, and must give OutOfRange.
             d["receiveBufferBytes"] = 16777216;
             d["maxBufferedVideoBytes"] = 33554432;
             d["maxPacketsPerFrame"] = 16384;
             d["maxBufferedFrames"] = 8;
         }),
         std::nullopt},
        {"-0 reads as 0 and is out of range", config_with([](auto& d) { d["hostPort"] = nlohmann::json::parse("-0"); }),
         DocumentError::OutOfRange},
        {"extra key", config_with([](auto& d) { d["extra"] = 1; }), DocumentError::UnknownKey},
        {"missing hostIp", config_with([](auto& d) { d.erase("hostIp"); }), DocumentError::MissingKey},
        {"15-byte videoKey", config_with([](auto& d) { d["videoKey"] = std::vector<int>(15, 1); }),
         DocumentError::WrongType},
        {"key byte 256", config_with([](auto& d) { d["videoKey"][3] = 256; }), DocumentError::OutOfRange},
        {"key as nested arrays", config_with([](auto& d) { d["iv"][0] = std::vector<int>{1}; }),
         DocumentError::WrongType},
        {"multicast hostIp", config_with([](auto& d) { d["hostIp"] = "224.0.0.1"; }), DocumentError::OutOfRange},
        {"last multicast hostIp", config_with([](auto& d) { d["hostIp"] = "239.255.255.255"; }),
         DocumentError::OutOfRange},
        {"240.0.0.1 is allowed", config_with([](auto& d) { d["hostIp"] = "240.0.0.1"; }), std::nullopt},
        {"hostIp 0.0.0.0", config_with([](auto& d) { d["hostIp"] = "0.0.0.0"; }), DocumentError::OutOfRange},
        {"hostIp with a leading zero", config_with([](auto& d) { d["hostIp"] = "127.0.0.01"; }),
         DocumentError::WrongType},
        {"hostIp as a host name", config_with([](auto& d) { d["hostIp"] = "localhost"; }), DocumentError::WrongType},
        {"hostPort 0", config_with([](auto& d) { d["hostPort"] = 0; }), DocumentError::OutOfRange},
        {"hostPort 65536", config_with([](auto& d) { d["hostPort"] = 65536; }), DocumentError::OutOfRange},
        {"hostPort as text", config_with([](auto& d) { d["hostPort"] = "47998"; }), DocumentError::WrongType},
        {"hostPort 1.0", config_with([](auto& d) { d["hostPort"] = 1.0; }), DocumentError::WrongType},
        {"sessionId 2^32", config_with([](auto& d) { d["sessionId"] = 4294967296u; }), DocumentError::OutOfRange},
        {"sessionId -1", config_with([](auto& d) { d["sessionId"] = -1; }), DocumentError::OutOfRange},
        {"maxBufferedFrames 9", config_with([](auto& d) { d["maxBufferedFrames"] = 9; }), DocumentError::OutOfRange},
        {"maxBufferedFrames 0", config_with([](auto& d) { d["maxBufferedFrames"] = 0; }), DocumentError::OutOfRange},
        {"maxPacketsPerFrame 16385", config_with([](auto& d) { d["maxPacketsPerFrame"] = 16385; }),
         DocumentError::OutOfRange},
        {"receiveBufferBytes 16777217", config_with([](auto& d) { d["receiveBufferBytes"] = 16777217; }),
         DocumentError::OutOfRange},
        {"maxBufferedVideoBytes 33554433", config_with([](auto& d) { d["maxBufferedVideoBytes"] = 33554433; }),
         DocumentError::OutOfRange},
        {"receiveBufferBytes beyond 64 bits", replaced(valid, "4194304", "18446744073709551616"),
         DocumentError::WrongType},
        {"duplicate key", valid.substr(0, valid.size() - 1) + R"(,"hostPort":47998})", DocumentError::DuplicateKey},
        {"trailing text", valid + " x", DocumentError::Malformed},
        {"trailing whitespace", valid + " \n\t", std::nullopt},
        {"two documents", valid + valid, DocumentError::Malformed},
        {"comment", "/* c */" + valid, DocumentError::Malformed},
        {"truncated", valid.substr(0, valid.size() - 1), DocumentError::Malformed},
        {"empty", "", DocumentError::Malformed},
        {"bare number", "5", DocumentError::WrongType},
        {"invalid UTF-8", replaced(valid, "127.0.0.1", "127.0.0.1\xff"), DocumentError::Malformed},
    };
    expect_outcomes(cases, parse_receiver_config);
}

TEST(ReceiverConfigDocument, ReadsEveryValueInBothForms) {
    // The keys stand in a different order from the array below on purpose: in an object the name
    // decides, not the position.
    const std::string object =
        R"({"maxBufferedVideoBytes":1000,"videoKey":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,255],)"
        R"("iv":[16,15,14,13,12,11,10,9,8,7,6,5,4,3,2,1],"hostIp":"192.168.1.20","hostPort":47998,)"
        R"("sessionId":305419896,"receiveBufferBytes":65536,"maxPacketsPerFrame":300,"maxBufferedFrames":3})";
    // The array form has no names, so its nine values must come in a fixed order: video key, iv,
    // host address, port, session, receive buffer, packets per frame, frames, buffered bytes.
    const std::string array = R"([[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,255],[16,15,14,13,12,11,10,9,8,7,6,5,4,3,2,1],)"
                              R"("192.168.1.20",47998,305419896,65536,300,3,1000])";
    for (const auto& text : {object, array}) {
        const auto config = parse_receiver_config(text);
        ASSERT_TRUE(config.has_value()) << text;
        // The ends of the two byte arrays differ (0 and 255 against 16 and 1), so swapped or
        // reversed arrays would be noticed.
        EXPECT_EQ(config->video_key.span()[15], 255);
        EXPECT_EQ(config->iv.span()[0], 16);
        EXPECT_EQ(config->host_ip, 0xC0A80114u);
        EXPECT_EQ(config->host_port, 47998);
        EXPECT_EQ(config->session_id, 305419896u);
        EXPECT_EQ(config->receive_buffer_bytes, 65536u);
        EXPECT_EQ(config->max_packets_per_frame, 300u);
        EXPECT_EQ(config->max_buffered_frames, 3u);
        EXPECT_EQ(config->max_buffered_video_bytes, 1000u);
    }
    // A tenth element has no name to complain about, so the surplus is reported as WrongType and
    // not as UnknownKey.
    EXPECT_EQ(error_of(parse_receiver_config(array.substr(0, array.size() - 1) + ",1]")),
              std::optional(DocumentError::WrongType));
    // An array cannot leave out a value in the middle, so null marks a missing session. It must
    // come back as an empty optional, not as session 0.
    const auto with_null_session = parse_receiver_config(
        R"([[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"10.0.0.1",1,null,1,1,1,1])");
    ASSERT_TRUE(with_null_session.has_value());
    EXPECT_FALSE(with_null_session->session_id.has_value());
}

TEST(ReceiverCommandDocument, AcceptsAndRefusesAsItsTableSays) {
    // Strictness depends on the command. Punch and recover ignore other keys, even nested ones or
    // a port of 0, whereas stun refuses an unknown key and needs both host and port. Its requestId
    // may be absent but not null, unlike sessionId in the configuration, and may use all 64 bits.
    // Names are case-sensitive, so "Punch" is unknown.
    const DocumentCase cases[] = {
        {"punch", R"({"command":"punch"})", std::nullopt},
        {"punch ignores other keys", R"({"host":"1.2.3.4","command":"punch","x":{"y":[1,{"z":2}]}})", std::nullopt},
        {"recover", R"({"command":"recover","port":0})", std::nullopt},
        {"stun", R"({"command":"stun","host":"127.0.0.1","port":3478,"requestId":18446744073709551615})", std::nullopt},
        {"stun without requestId", R"({"port":3478,"host":"127.0.0.1","command":"stun"})", std::nullopt},
        {"stun with another key", R"({"command":"stun","host":"127.0.0.1","port":3478,"extra":1})",
         DocumentError::UnknownKey},
        {"stun without host", R"({"command":"stun","port":3478})", DocumentError::MissingKey},
        {"stun without port", R"({"command":"stun","host":"127.0.0.1"})", DocumentError::MissingKey},
        {"stun port 0", R"({"command":"stun","host":"127.0.0.1","port":0})", DocumentError::OutOfRange},
        {"stun port 65536", R"({"command":"stun","host":"127.0.0.1","port":65536})", DocumentError::OutOfRange},
        {"stun host 0.0.0.0", R"({"command":"stun","host":"0.0.0.0","port":1})", DocumentError::OutOfRange},
        {"stun multicast host", R"({"command":"stun","host":"230.1.1.1","port":1})", DocumentError::OutOfRange},
        {"stun requestId null", R"({"command":"stun","host":"127.0.0.1","port":1,"requestId":null})",
         DocumentError::WrongType},
        {"stun requestId negative", R"({"command":"stun","host":"127.0.0.1","port":1,"requestId":-1})",
         DocumentError::OutOfRange},
        {"duplicate command", R"({"command":"punch","command":"recover"})", DocumentError::DuplicateKey},
        {"no command", R"({"host":"127.0.0.1"})", DocumentError::MissingKey},
        {"command not a string", R"({"command":1})", DocumentError::WrongType},
        {"unknown command", R"({"command":"Punch"})", DocumentError::UnknownCommand},
        {"array", R"(["punch"])", DocumentError::WrongType},
        {"trailing text", R"({"command":"punch"}})", DocumentError::Malformed},
    };
    expect_outcomes(cases, parse_receiver_command);
    // The table shows only that stun is accepted. This reads the fields back to show that they
    // arrive in the right places.
    const auto stun = parse_receiver_command(R"({"command":"stun","host":"10.1.2.3","port":19302,"requestId":7})");
    ASSERT_TRUE(stun.has_value());
    // The result holds one of several command types. get_if yields null for another type, and the
    // assertion below stops the test before such a pointer is used.
    const auto* fields = std::get_if<StunCommand>(&*stun);
    ASSERT_NE(fields, nullptr);
    EXPECT_EQ(fields->host, 0x0A010203u);
    EXPECT_EQ(fields->port, 19302);
    EXPECT_EQ(fields->request_id, 7u);
}

}  // namespace
}  // namespace lumaris::native
