/*
 * Checks the JSON layer of the capture service protocol on plain strings, without a socket.
 * Commands are compared with their exact text, and replies are decoded into an optional variant
 * that is empty for anything malformed or unknown.
 */
#include <gtest/gtest.h>

#include "service_client/service_protocol.hpp"

namespace lumaris::native {
namespace {

namespace protocol = service_protocol;

TEST(ServiceProtocol, CommandsAreCompactJson) {
    EXPECT_EQ(protocol::encode(protocol::StartCapture{60}), R"({"StartCapture":{"fps":60}})");
    // A command without fields is a bare JSON string, while one with fields is an object whose
    // single key names it.
    EXPECT_EQ(protocol::encode(protocol::StopCapture{}), R"("StopCapture")");
}

TEST(ServiceProtocol, DecodesTheKindsItKnows) {
    // The unknown field "extra" is ignored rather than refused.
    const auto started = protocol::decode(R"({"CaptureStarted":{"width":1920,"height":1080,"extra":1}})");
    ASSERT_TRUE(started);
    const auto& size = std::get<protocol::CaptureStarted>(*started);
    EXPECT_EQ(size.width, 1920u);
    EXPECT_EQ(size.height, 1080u);

    // The timestamp is the largest 64-bit unsigned value, which a detour through double would
    // round.
    const auto frame = protocol::decode(
        R"({"Frame":{"width":2,"height":3,"stride":8,"timestamp_us":18446744073709551615,"data_len":24}})");
    ASSERT_TRUE(frame);
    EXPECT_EQ(std::get<protocol::Frame>(*frame).timestamp_us, 18446744073709551615ULL);
    EXPECT_EQ(std::get<protocol::Frame>(*frame).data_len, 24u);

    EXPECT_EQ(std::get<protocol::Error>(*protocol::decode(R"({"Error":{"message":"busy"}})")).message, "busy");
    EXPECT_TRUE(std::holds_alternative<protocol::CaptureStopped>(*protocol::decode(R"("CaptureStopped")")));
    EXPECT_TRUE(std::holds_alternative<protocol::NoFrame>(*protocol::decode(R"("NoFrame")")));
    EXPECT_TRUE(std::holds_alternative<protocol::Pong>(*protocol::decode(R"("Pong")")));
    EXPECT_TRUE(std::get<protocol::Status>(*protocol::decode(R"({"Status":{"capturing":true,"width":1,"height":2}})"))
                    .capturing);
}

TEST(ServiceProtocol, RefusesWhatItDoesNotKnow) {
    // The height 4294967296 is 2^32, one more than 32 bits can hold. Numbers are not converted
    // either: 1.5 is no width and 1 is no boolean. An object with two keys is refused even though
    // both names are known.
    for (const char* body : {
             R"("Unknown")",
             R"({"Unknown":{}})",
             R"({"CaptureStarted":{"width":1}})",
             R"({"CaptureStarted":{"width":1,"height":-2}})",
             R"({"CaptureStarted":{"width":1,"height":4294967296}})",
             R"({"CaptureStarted":{"width":1.5,"height":2}})",
             R"({"Status":{"capturing":1,"width":1,"height":2}})",
             R"({"Error":{"message":7}})",
             R"({"Error":"text"})",
             R"({"Pong":{},"NoFrame":{}})",
             "42",
             "{",
         }) {
        EXPECT_FALSE(protocol::decode(body).has_value()) << body;
    }
}

}  // namespace
}  // namespace lumaris::native
