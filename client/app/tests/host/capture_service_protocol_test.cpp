/*
 * Checks the parts the app uses to talk to the capture service, on fixed bytes and with no service
 * running. A JSON body goes through decodeCaptureServiceResponse into a record plus a capture
 * state, and a frame header must then also pass captureServiceFrameRejection, because decoding
 * accepts sizes that are out of range. The other tests cover commands, which become
 * length-prefixed frames with a time limit, then the queue of received bytes, and the check of
 * which user listens on a loopback port. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "host/capture_service_owner.hpp"
#include "host/capture_service_protocol.hpp"
#include "host/ipc_byte_queue.hpp"

namespace lumaris::app {
namespace {

// A body that does not decode is reported with ADD_FAILURE, which lets the test go on, and an
// empty record is returned so that the comparisons after it still run.
CaptureResponse decoded(const QByteArray& body) {
    const auto result = decodeCaptureServiceResponse(body);
    if (!result) ADD_FAILURE() << body.toStdString() << ": " << result.error().toStdString();
    return result ? result->response : CaptureResponse{};
}

// Kinds the decoder does not know, and even a body that is an array, count as plain success, so a
// new kind of message does not read as a failure.
TEST(CaptureServiceResponseDecoding, FillsTheRecordFromEachKind) {
    EXPECT_EQ(decoded(R"("SomethingNew")"), CaptureResponse::succeeded());
    EXPECT_EQ(decoded(R"({"Unknown":{"a":1}})"), CaptureResponse::succeeded());
    EXPECT_EQ(decoded("[1,2]"), CaptureResponse::succeeded());
    EXPECT_EQ(decoded(R"({"Error":{"message":"x"}})"), CaptureResponse::failure(QStringLiteral("x")));
    EXPECT_EQ(decoded(R"({"Error":{}})"), CaptureResponse{.success = false});
    EXPECT_EQ(decoded(R"("WebRtcStopped")"), (CaptureResponse{.success = true, .connected = false}));
    EXPECT_EQ(decoded(R"("GameStreamStopped")"), (CaptureResponse{.success = true, .gameStreamRunning = false}));
    EXPECT_EQ(decoded(R"({"Viewers":{}})").viewers, QList<ViewerInfo>());

    // The 12.7 seconds lose their fraction and become 12, and an empty viewer object is kept as a
    // viewer with default fields instead of being dropped.
    const auto viewers = decoded(R"({"Viewers":{"viewers":[{"id":"v1","name":"Ann","connected":true,
        "connected_secs":12.7},{}]}})");
    EXPECT_EQ(viewers.viewers,
              (QList<ViewerInfo>{{.id = "v1", .name = "Ann", .connected = true, .connectedSecs = 12}, ViewerInfo{}}));

    // The unknown key "extra" is ignored. Comparing the whole record, not single fields, also
    // shows that nothing else was filled in.
    const auto status = decoded(R"({"WebRtcStatus":{"connected":true,"viewer_connected":false,
        "connection_code":"123","device_id":"d","registration_state":"registered","registration_error":"",
        "extra":[1]}})");
    EXPECT_EQ(status, (CaptureResponse{.success = true,
                                       .connected = true,
                                       .viewerConnected = false,
                                       .connectionCode = "123",
                                       .registrationState = "registered",
                                       .registrationError = "",
                                       .deviceId = "d"}));

    // gameStreamRunning has no key in this body: it follows from the kind alone. The generation
    // 7.9 is cut to 7, not rounded to 8.
    const auto started = decoded(R"({"GameStreamStarted":{"udp_candidates":{"video":["1.2.3.4:1"],"audio":[],
        "control":["1.2.3.4:3"]},"local_ip":"1.2.3.4","port":47989,"certificate_sha256":"ab","addresses":["a"],
        "registration_generation":7.9}})");
    EXPECT_EQ(started.videoCandidates, QStringList{"1.2.3.4:1"});
    EXPECT_EQ(started.audioCandidates, QStringList{});
    EXPECT_EQ(started.port, 47989);
    EXPECT_EQ(started.registrationGeneration, 7);
    EXPECT_EQ(started.gameStreamRunning, true);

    const auto identity = decoded(R"({"StoredIdentity":{"signaling_url":"u","access_token":"t",
        "refresh_token":"r","device_name":"n","device_id":"d"}})");
    EXPECT_EQ(identity, (CaptureResponse{.success = true, .deviceId = "d", .accessToken = "t"}));
}

TEST(CaptureServiceResponseDecoding, CaptureStateAndFrameHeaders) {
    const auto started = decodeCaptureServiceResponse(R"({"CaptureStarted":{"width":1920,"height":1080}})");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->capturing, DecodedCaptureServiceResponse::Capturing::Started);
    EXPECT_FALSE(started->isFrameHeader());
    const auto stopped = decodeCaptureServiceResponse(R"("CaptureStopped")");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->capturing, DecodedCaptureServiceResponse::Capturing::Stopped);
    const auto frame =
        decodeCaptureServiceResponse(R"({"Frame":{"width":2,"height":2,"stride":8,"timestamp_us":5,"data_len":16}})");
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->isFrameHeader());
    EXPECT_EQ(frame->response.dataLength, 16);
    // The 16 bytes are stride 8 times height 2. The same header is accepted while capturing and
    // refused otherwise, so the verdict depends on the caller's state as well as on the numbers.
    EXPECT_EQ(captureServiceFrameRejection(frame->response, true), std::nullopt);
    EXPECT_EQ(
        captureServiceFrameRejection(frame->response, false),
        QStringLiteral("Rejected unsolicited or invalid IPC frame (2x2, stride=8, dataLength=16, capturing=false)"));

    struct Case {
        const char* name;
        const char* header;
    };
    // These headers decode without an error and fail only in the later check, so a caller must run
    // both. The last length, 67108865, is 64 * 1024 * 1024 + 1, one byte past the limit.
    for (const Case& bad : {
             Case{"zero width", R"({"Frame":{"width":0,"height":2,"stride":8,"data_len":16}})"},
             Case{"too high", R"({"Frame":{"width":2,"height":16385,"stride":8,"data_len":16}})"},
             Case{"zero stride", R"({"Frame":{"width":2,"height":2,"stride":0,"data_len":16}})"},
             Case{"no data", R"({"Frame":{"width":2,"height":2,"stride":8}})"},
             Case{"data over 64 MiB", R"({"Frame":{"width":2,"height":2,"stride":8,"data_len":67108865}})"},
         }) {
        const auto header = decodeCaptureServiceResponse(bad.header);
        ASSERT_TRUE(header) << bad.name;
        EXPECT_TRUE(captureServiceFrameRejection(header->response, true).has_value()) << bad.name;
    }
    // A missing width or data_len is printed as null, which keeps an absent field apart from a
    // zero in the message.
    const auto partial = decodeCaptureServiceResponse(R"({"Frame":{"height":2,"stride":8}})");
    EXPECT_EQ(captureServiceFrameRejection(partial->response, true),
              QStringLiteral(
                  "Rejected unsolicited or invalid IPC frame (nullx2, stride=8, dataLength=null, capturing=true)"));
}

// For a known kind, one member of the wrong type refuses the whole body, even deep inside a list.
// A width of 1.0 is refused although fractional seconds are accepted above. The last two bodies
// are broken text: 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot continue, and the other
// one ends early.
TEST(CaptureServiceResponseDecoding, RefusesWrongTypesAndBrokenText) {
    for (const QByteArray& body : {
             QByteArray(R"({"CaptureStarted":{"width":"1","height":2}})"),
             QByteArray(R"({"CaptureStarted":{"width":1.0,"height":2}})"),
             QByteArray(R"({"Error":"boom"})"),
             QByteArray(R"({"Error":{"message":3}})"),
             QByteArray(R"({"WebRtcStatus":{"connected":"yes"}})"),
             QByteArray(R"({"GameStreamStatus":{"paired_clients":["a",1]}})"),
             QByteArray(R"({"GameStreamStarted":{"udp_candidates":[]}})"),
             QByteArray(R"({"Viewers":{"viewers":["v"]}})"),
             QByteArray(R"({"Viewers":{"viewers":[{"connected_secs":"1"}]}})"),
             QByteArray(R"({"Status":{"capturing":1}})"),
             QByteArray("\"\xC3\x28\""),
             QByteArray("{\"Error\":"),
         }) {
        EXPECT_FALSE(decodeCaptureServiceResponse(body).has_value()) << body.toStdString();
    }
}

TEST(CaptureServiceCommands, EncodingAndTimeLimits) {
    const auto start = CaptureServiceCommand::startAlwaysOn("wss://s", "access", "refresh", "Mac");
    EXPECT_EQ(
        start.frame().mid(4),
        R"({"StartAlwaysOn":{"signaling_url":"wss://s","access_token":"access","refresh_token":"refresh","device_name":"Mac"}})");
    EXPECT_EQ(start.timeLimit(), std::chrono::seconds(45));
    EXPECT_TRUE(start.carriesCredentials());

    const auto stop = CaptureServiceCommand::stopWebRtc();
    // The frame starts with the body length in four bytes, lowest first: "StopWebRtc" with its
    // quotes is 12 bytes, hence 0c 00 00 00 and 16 in total. The size is passed explicitly because
    // the literal contains zero bytes, where a scan for its end would stop.
    EXPECT_EQ(stop.frame(), QByteArray("\x0c\x00\x00\x00\"StopWebRtc\"", 16));
    EXPECT_EQ(stop.timeLimit(), std::chrono::seconds(5));
    EXPECT_FALSE(stop.carriesCredentials());
    EXPECT_EQ(CaptureServiceCommand::kickViewer("v 1").frame().mid(4), R"({"KickViewer":{"viewer_id":"v 1"}})");
    EXPECT_EQ(CaptureServiceCommand::getWebRtcStatus().timeLimit(), std::chrono::seconds(5));
}

TEST(IpcByteQueue, TakesAndDiscardsAcrossChunks) {
    IpcByteQueue queue;
    queue.add("abc");
    queue.add("");
    queue.add("defg");
    EXPECT_EQ(queue.size(), 7u);
    EXPECT_EQ(queue.take(2), "ab");
    // After "ab" is taken, "c" is left of the first chunk, so discarding 2 removes "c" and the "d"
    // of the next chunk.
    queue.discard(2);
    EXPECT_EQ(queue.take(3), "efg");
    EXPECT_TRUE(queue.empty());
    // Asking for more than is held throws instead of giving a short result, so a caller compares
    // with size() first.
    EXPECT_THROW(queue.take(1), std::out_of_range);
    queue.add("xy");
    EXPECT_THROW(queue.discard(3), std::out_of_range);
    queue.clear();
    EXPECT_EQ(queue.size(), 0u);
}

TEST(CaptureServiceOwner, OnlyListenersOfTheSameUserQualify) {
    const QByteArray header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
    const QByteArray mine =
        header + "   0: 0100007F:6A2F 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 1\n";
    const QByteArray other =
        header + "   0: 00000000:6A2F 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001 0 2\n";
    const QByteArray connected =
        header + "   0: 0100007F:6A2F 0100007F:9999 01 00000000:00000000 00:00000000 00000000  1001 0 3\n";
    const QByteArray elsewhere =
        header + "   0: 0200007F:6A2F 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001 0 4\n";
    EXPECT_TRUE(verifyLoopbackListenerOwner(27183, 1000, mine, header).has_value());
    // Rows of user 1001 do no harm when they are a connection or a listener on 127.0.0.2. mid()
    // drops the second header, so that the joined table has one.
    EXPECT_TRUE(verifyLoopbackListenerOwner(27183, 1000, mine + connected.mid(header.size()), header).has_value());
    EXPECT_TRUE(verifyLoopbackListenerOwner(27183, 1000, mine + elsewhere.mid(header.size()), header).has_value());
    EXPECT_FALSE(verifyLoopbackListenerOwner(27183, 1000, other, header).has_value());
    // No listener at all is refused too: the port must be shown to belong to the user.
    EXPECT_FALSE(verifyLoopbackListenerOwner(27183, 1000, header, header).has_value());
    EXPECT_FALSE(verifyLoopbackListenerOwner(27184, 1000, mine, header).has_value());
    const QByteArray v6 = header +
                          "   0: 00000000000000000000000000000000:6A2F 00000000000000000000000000000000:0000 0A "
                          "00000000:00000000 00:00000000 00000000  1001 0 5\n";
    // A listener of another user on the IPv6 wildcard address spoils the result even though the
    // IPv4 one is the user's own.
    EXPECT_FALSE(verifyLoopbackListenerOwner(27183, 1000, mine, v6).has_value());
}

}  // namespace
}  // namespace lumaris::app
