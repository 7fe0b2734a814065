/*
 * Sends GameStream control messages through dispatch_game_stream_control and checks the
 * disposition, the error text and the side effects. The fixture wraps each body in a message with
 * sequence 77 and passes it on with a guarded sink, built for session 42 over a recording handler.
 * Keyframe requests show up in the handler's log, converted input is picked up from the sink with
 * take_input, and live quality requests are judged against the launch context that the test
 * supplies.
 */
#include "gamestream_control_dispatch/control_dispatch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/keyframe_only_handler.hpp"

namespace lumaris::service {
namespace {

using Message = GameStreamControlMessage;
using Input = GameStreamInputMessage;
using Event = GameStreamInputEvent;
using Disposition = GameStreamControlDisposition;

// Logs the latch calls that dispatch makes through the sink, so a test can compare their session,
// flag and order.
class RecordingHandler final : public testing_support::KeyframeOnlyHandler {
public:
    std::expected<void, GameStreamBackendError> latch_idr(GameStreamSessionId session_id, bool idr_request) override {
        // The call is logged before the failure switch is read, so a refused latch leaves an entry
        // too.
        latches.emplace_back(session_id, idr_request);
        if (fail)
            return std::unexpected(
                GameStreamBackendError::capture_failed("GameStream capture recovery is unavailable"));
        return {};
    }

    std::vector<std::pair<GameStreamSessionId, bool>> latches;
    bool fail = false;
};

class ControlDispatch : public ::testing::Test {
protected:
    std::expected<Disposition, GameStreamControlDispatchError> dispatch(Message::Body body,
                                                                        GameStreamQualityContext context = {}) {
        return dispatch_game_stream_control(Message{.sequence = 77, .body = std::move(body)}, context, sink);
    }

    // The sink is built from the handler and members are initialised in declaration order, so the
    // handler must stay declared first.
    RecordingHandler handler;
    GuardedControlSink sink{handler, 42};
};

TEST_F(ControlDispatch, MediaReadyAndKeyframeRequestsLatchAKeyframeAtOnce) {
    // The flag tells the two requests apart: false for media-ready, true for an explicit IDR
    // request. The handler must see the same value that the disposition reports.
    EXPECT_EQ(*dispatch(Message::MediaReady{}), (Disposition{77, Disposition::KeyframeLatched{false}}));
    EXPECT_EQ(*dispatch(Message::IdrRequest{}), (Disposition{77, Disposition::KeyframeLatched{true}}));
    EXPECT_EQ(handler.latches, (std::vector<std::pair<GameStreamSessionId, bool>>{{42, false}, {42, true}}));

    // Switched on only after the log has been compared, because the refused attempt adds a third
    // entry.
    handler.fail = true;
    const auto refused = dispatch(Message::IdrRequest{});
    ASSERT_FALSE(refused);
    // The text is layered: dispatch puts its own prefix in front of the backend error, which
    // already starts with the prefix for a capture failure.
    EXPECT_EQ(refused.error().message(),
              "GameStream backend rejected control: capture failed: GameStream capture recovery is unavailable");
}

TEST_F(ControlDispatch, RequestsWithoutChecksPassStraightThrough) {
    EXPECT_EQ(*dispatch(Message::Heartbeat{}), (Disposition{77, Disposition::Heartbeat{}}));
    EXPECT_EQ(*dispatch(Message::Terminate{}), (Disposition{77, Disposition::Terminate{}}));
    EXPECT_EQ(*dispatch(Message::DisplayModesRequest{}), (Disposition{77, Disposition::DisplayModes{}}));
    EXPECT_EQ(*dispatch(Message::DisplayResolutionRequest{{3840, 2160}}),
              (Disposition{77, Disposition::DisplayResolution{{3840, 2160}}}));
    // Version 1 does not consult the launch's quality context.
    EXPECT_EQ(*dispatch(Message::QualityV1{5000, 30}),
              (Disposition{77, Disposition::Quality{5000, 30, std::nullopt, GameStreamQualityProtocol::V1}}));
    // None of the requests above may reach the backend or leave input behind, so the log and the
    // sink must both still be empty.
    EXPECT_TRUE(handler.latches.empty());
    EXPECT_FALSE(sink.take_input());
}

TEST_F(ControlDispatch, InputIsConvertedForTheBackendAndLeftInTheSink) {
    using Gamepad = GameStreamGamepadEvent;
    // The rows matter most where the two sides differ. Button 1 becomes Right and 4 becomes
    // Forward, and a positioned button has its coordinates moved ahead of the button. A one-axis
    // scroll of -120 lands in the second field with 0 in the first. Key-down and key-up share one
    // event type whose bool is true for down, and their second number is dropped. Gamepad events
    // get one more layer of wrapping.
    const std::pair<Input, Event> cases[] = {
        {Input{Input::MouseMove{-5, 7}}, Event{GameStreamRelativePointer{-5, 7}}},
        {Input{Input::AbsoluteMouse{100, 200}}, Event{GameStreamAbsolutePointer{100, 200}}},
        {Input{Input::MouseButton{1, true}}, Event{GameStreamMouseButtonEvent{GameStreamMouseButton::Right, true}}},
        {Input{Input::PositionedMouseButton{4, false, 3, 9}},
         Event{GameStreamPositionedMouseButton{3, 9, GameStreamMouseButton::Forward, false}}},
        {Input{Input::Scroll{-120}}, Event{GameStreamScroll{0, -120}}},
        {Input{Input::TwoAxisScroll{-32768, 32767}}, Event{GameStreamScroll{-32768, 32767}}},
        {Input{Input::KeyDown{0x41, 2}}, Event{GameStreamKey{0x41, true}}},
        {Input{Input::KeyUp{0x41, 0}}, Event{GameStreamKey{0x41, false}}},
        {Input{Input::Text{"h\xc3\xa9"}}, Event{GameStreamText{"h\xc3\xa9"}}},
        {Input{Input::LockKeys{1, 5}}, Event{GameStreamLockKeys{1, 5}}},
        {Input{Input::GamepadConnect{2}}, Event{Gamepad{GameStreamGamepadConnect{2}}}},
        {Input{Input::GamepadDisconnect{2}}, Event{Gamepad{GameStreamGamepadDisconnect{2}}}},
        {Input{Input::GamepadButton{255, 11, true}}, Event{Gamepad{GameStreamGamepadButton{255, 11, true}}}},
        {Input{Input::GamepadAxis{0, 1, -0.5f}}, Event{Gamepad{GameStreamGamepadAxis{0, 1, -0.5f}}}},
    };
    for (const auto& [input, event] : cases) {
        const auto disposition = dispatch(input);
        // Stops the test on an error, since the next check dereferences the result. The streamed
        // text is evaluated only when the assertion fails, so error() is not called on a success.
        ASSERT_TRUE(disposition) << disposition.error().message();
        EXPECT_EQ(*disposition, (Disposition{77, Disposition::Input{}}));
        // The disposition carries no event, so the converted one has to be fetched from the sink.
        // An empty sink compares unequal to any event, and the printed variant index tells which
        // case failed.
        EXPECT_EQ(sink.take_input(), event) << input.event.index();
    }
}

TEST_F(ControlDispatch, MouseButtonsAboveForwardAreRefused) {
    // Button 4 is the highest that converts, which makes 5 the first refused, for plain and
    // positioned buttons alike.
    for (const Input& input :
         {Input{Input::MouseButton{5, true}}, Input{Input::PositionedMouseButton{5, true, 0, 0}}}) {
        const auto refused = dispatch(input);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "unsupported GameStream mouse button 5");
        EXPECT_FALSE(sink.take_input());
    }
    // A release is refused just as a press is, and the number reaches the text unchanged at the
    // top of the byte range.
    EXPECT_EQ(dispatch(Input{Input::MouseButton{255, false}}).error().message(),
              "unsupported GameStream mouse button 255");
}

// Bitrate and frame rate stay at valid values, so only the dimensions and the context decide how a
// case ends.
Message::QualityV3 v3(std::optional<GameStreamDimensions> dimensions) {
    Message::QualityV3 quality;
    quality.bitrate_kbps = 20000;
    quality.frame_rate = 60;
    quality.dimensions = dimensions;
    return quality;
}

TEST_F(ControlDispatch, LiveQualityIsCheckedAgainstTheLaunch) {
    const GameStreamQualityContext launch{1920, 1080, 3, true};
    // The aspect ratio may drift by up to one percent. At height 1080, width 1904 is 16 short of
    // 1920, about 0.83 percent, and passes; 1900 is 20 short, about 1.04 percent, and fails.
    // 2560x1440 has exactly the launch ratio, so only its size can refuse it. A missing launch
    // width is an error even when the request names no dimensions, whereas unnegotiated dimensions
    // matter only when the request carries some.
    const struct {
        const char* name;
        Message::Body request;
        GameStreamQualityContext context;
        const char* refusal;  // null when accepted
    } cases[] = {
        {"same_aspect_smaller", v3(GameStreamDimensions{1280, 720}), launch, nullptr},
        {"launch_size", v3(GameStreamDimensions{1920, 1080}), launch, nullptr},
        {"no_dimensions", v3(std::nullopt), {1920, 1080, 3, false}, nullptr},
        {"aspect_just_within_one_percent", v3(GameStreamDimensions{1904, 1080}), launch, nullptr},
        {"aspect_just_beyond_one_percent", v3(GameStreamDimensions{1900, 1080}), launch,
         "requested dimensions do not preserve the launch aspect ratio"},
        {"other_aspect", v3(GameStreamDimensions{1280, 800}), launch,
         "requested dimensions do not preserve the launch aspect ratio"},
        {"larger_than_launch", v3(GameStreamDimensions{2560, 1440}), launch,
         "requested dimensions exceed the active launch"},
        {"version_not_negotiated",
         v3(std::nullopt),
         {1920, 1080, 2, true},
         "quality protocol version was not negotiated"},
        {"no_live_protocol", v3(std::nullopt), {1920, 1080, 0, true}, "quality protocol version was not negotiated"},
        {"launch_size_missing", v3(std::nullopt), {0, 1080, 3, true}, "active launch dimensions are missing"},
        {"dimensions_not_negotiated",
         v3(GameStreamDimensions{1280, 720}),
         {1920, 1080, 3, false},
         "live quality dimensions were not negotiated"},
    };
    for (const auto& c : cases) {
        const auto result = dispatch(c.request, c.context);
        if (c.refusal == nullptr) {
            ASSERT_TRUE(result) << c.name << ": " << result.error().message();
            const auto& quality = std::get<Disposition::Quality>(result->kind);
            // Dimensions must come through as sent, and a request without them must not be given
            // the launch size instead.
            EXPECT_EQ(quality.dimensions, std::get<Message::QualityV3>(c.request).dimensions) << c.name;
            EXPECT_EQ(quality.protocol, GameStreamQualityProtocol::V3) << c.name;
            EXPECT_EQ(quality.bitrate_kbps, 20000u) << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().message(), std::string("invalid GameStream quality context: ") + c.refusal)
                << c.name;
        }
    }
    Message::QualityV2 v2;
    v2.bitrate_kbps = 1000;
    v2.frame_rate = 30;
    // Accepted although live dimensions were not negotiated, because this request asks for none.
    EXPECT_EQ(*dispatch(v2, {1280, 720, 2, false}),
              (Disposition{77, Disposition::Quality{1000, 30, std::nullopt, GameStreamQualityProtocol::V2}}));
}

}  // namespace
}  // namespace lumaris::service
