/*
 * Drives the video plugin through its method channel with H.264 units that an ffmpeg command
 * encoded, and checks the replies, the textures and the decoder's limits. A submitted unit goes
 * through the metadata checks and the Annex-B conversion to the decoder, and is answered once its
 * output is there. Tests call hold_outputs() to keep units in flight, bring about a refusal, a
 * replacement or a dispose, and then release the outputs. Replies to units sent without waiting
 * are filed by slot, and here the first of them takes slot 0.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "annex_b_conversion.hpp"
#include "video_channel_fixture.hpp"

namespace lumaris::program {
namespace {

using engine::MethodResult;
using engine::Value;
using engine::ValueMap;
using testing::errorReply;
using testing::submitArguments;

const testing::H264TestStreams& streams() {
    return testing::h264TestStreams();
}

class MacOSGameStreamVideoPluginTest : public testing::VideoChannelFixture {
protected:
    void SetUp() override {
        // Comes before the base set-up: a fatal failure here keeps the test body from running, so
        // no test indexes into streams that were not made.
        ASSERT_TRUE(streams().complete()) << "the ffmpeg command made no stream";
        VideoChannelFixture::SetUp();
    }

    // Returns the slot of the reply without waiting for it, so several units can be outstanding at
    // once. The keyframe flag is taken from the unit and cannot disagree with its bytes.
    std::size_t submit(const testing::EncodedUnit& unit, std::int64_t frameIndex) {
        return send("submit", submitArguments(unit.bytes, "h264", frameIndex, unit.keyframe));
    }
};

TEST_F(MacOSGameStreamVideoPluginTest, InitializeChecksDimensionsAndFrameRate) {
    const struct {
        const char* name;
        Value arguments;
        bool accepted;
        // The width the reply must state, read only for accepted rows. A fraction is cut off, not
        // rounded: 320.9 comes back as 320.
        std::int64_t width = 0;
    } cases[] = {
        {"fps 0", ValueMap{{"width", 320}, {"height", 240}, {"fps", 0}}, false},
        {"fps 241", ValueMap{{"width", 320}, {"height", 240}, {"fps", 241}}, false},
        {"fps 1", ValueMap{{"width", 320}, {"height", 240}, {"fps", 1}}, true, 320},
        {"fps 240", ValueMap{{"width", 1920}, {"height", 1080}, {"fps", 240}}, true, 1920},
        {"width 0", ValueMap{{"width", 0}, {"height", 240}, {"fps", 30}}, false},
        {"no height", ValueMap{{"width", 320}, {"fps", 30}}, false},
        {"width as text", ValueMap{{"width", "320"}, {"height", 240}, {"fps", 30}}, false},
        {"fractional width", ValueMap{{"width", 320.9}, {"height", 240}, {"fps", 30.5}}, true, 320},
        {"64-bit width", ValueMap{{"width", std::int64_t{3840}}, {"height", 2160}, {"fps", 60}}, true, 3840},
        {"no arguments", Value(), false},
    };
    // Each accepted row is disposed at its end, as the next initialize would otherwise be refused
    // because a decoder exists.
    for (const auto& c : cases) {
        const auto reply = call("initialize", c.arguments);
        if (!c.accepted) {
            EXPECT_EQ(reply, errorReply(video_errors::invalidDimensions())) << c.name;
            continue;
        }
        ASSERT_TRUE(reply.isSuccess()) << c.name;
        const auto& map = reply.value();
        // A missing or non-numeric id becomes 0 and so fails the check for a positive one.
        const auto textureId = map.get("textureId").asInt64().value_or(0);
        EXPECT_GT(textureId, 0) << c.name;
        EXPECT_NE(host.textureRegistry().texture(textureId), nullptr) << c.name;
        EXPECT_EQ(map.get("width").asInt64(), c.width) << c.name;
        EXPECT_EQ(map.get("codecs"), Value(engine::ValueList{"h264", "h265"})) << c.name;
        EXPECT_EQ(map.get("dynamicResolutionSupported"), Value(false)) << c.name;
        EXPECT_EQ(map.get("nativeReceiverSupported"), Value(false)) << c.name;
        EXPECT_EQ(call("dispose"), MethodResult::success()) << c.name;
        // Dispose must also take the texture out of the registry; the same id found one above.
        EXPECT_EQ(host.textureRegistry().texture(textureId), nullptr) << c.name;
    }
}

TEST_F(MacOSGameStreamVideoPluginTest, ASecondInitializeIsRefusedUntilDispose) {
    EXPECT_EQ(call("dispose"), MethodResult::success()) << "dispose without a decoder";
    const auto first = initialize();
    ASSERT_GT(first, 0);
    EXPECT_EQ(call("initialize", ValueMap{{"width", 320}, {"height", 240}, {"fps", 30}}),
              errorReply(video_errors::alreadyInitialized()));
    EXPECT_NE(host.textureRegistry().texture(first), nullptr) << "the first texture stays";
    EXPECT_TRUE(call("submit", submitArguments(streams().large[0].bytes, "h264", 0, true)).isSuccess());

    EXPECT_EQ(call("dispose"), MethodResult::success());
    EXPECT_EQ(call("dispose"), MethodResult::success());
    // The very unit that was accepted before the dispose, so only the missing decoder can be the
    // reason for this refusal.
    EXPECT_EQ(call("submit", submitArguments(streams().large[0].bytes, "h264", 0, true)),
              errorReply(video_errors::notInitialized()));
    const auto second = initialize();
    EXPECT_GT(second, 0);
    // The id of the disposed texture is not handed out again straight away, so an old id does not
    // lead to the new picture.
    EXPECT_NE(second, first);
}

TEST_F(MacOSGameStreamVideoPluginTest, SubmitChecksTheUnitsMetadata) {
    const auto& keyframe = streams().large[0].bytes;
    // Starts from valid arguments and replaces one entry, so that each row below is wrong in a
    // single way and its refusal can be put down to that.
    const auto with = [&](const char* key, Value value) {
        auto arguments = *submitArguments(keyframe, "h264", 0, true).asMap();
        arguments.set(key, std::move(value));
        return Value(std::move(arguments));
    };
    const auto without = [&](const char* key) {
        ValueMap kept;
        // Kept in a variable because the loop walks a map inside it; a temporary would be gone
        // before the first step.
        const auto all = submitArguments(keyframe, "h264", 0, true);
        for (const auto& [name, value] : *all.asMap()) {
            if (*name.asString() != key) kept.set(name, value);
        }
        return Value(std::move(kept));
    };
    // The codec is set to the value it already had, so these arguments are valid and the refusal
    // is for the missing decoder alone.
    EXPECT_EQ(call("submit", with("codec", "h264")), errorReply(video_errors::notInitialized()));
    initialize();

    // The frame index has to fit in 32 unsigned bits: 4,294,967,296 is one too many, while
    // 4,294,967,295 is among the accepted rows further down.
    const struct {
        const char* name;
        Value arguments;
    } invalid[] = {
        {"empty data", with("data", engine::ByteList{})},
        {"data past 16 MiB", with("data", engine::ByteList(kMaxAccessUnitBytes + 1))},
        {"data as text", with("data", "00000001")},
        {"codec av1", with("codec", "av1")},
        {"codec missing", without("codec")},
        {"frame index 2^32", with("frameIndex", std::int64_t{4'294'967'296})},
        {"frame index -1", with("frameIndex", -1)},
        {"timestamp missing", without("timestamp")},
        {"timestamp as text", with("timestamp", "0")},
        {"keyframe flag as number", with("isKeyframe", 1)},
        {"no arguments", Value()},
    };
    for (const auto& c : invalid)
        EXPECT_EQ(call("submit", c.arguments), errorReply(video_errors::invalidFrame())) << c.name;

    // Accepted here means past the metadata checks. The 16 MiB of zeros are exactly at the size
    // limit, but hold no start code, so they fail in the next step with a different error.
    const struct {
        const char* name;
        Value arguments;
        MethodResult expected;
    } accepted[] = {
        {"16 MiB of zeros", with("data", engine::ByteList(kMaxAccessUnitBytes)),
         errorReply(video_errors::decoderFailure("The frame is not a valid Annex-B access unit"))},
        {"upper-case codec read as h264", with("codec", "H264"), MethodResult::success()},
        {"largest frame index", with("frameIndex", std::int64_t{4'294'967'295}), MethodResult::success()},
        {"not displayed", with("display", false), MethodResult::success()},
    };
    for (const auto& c : accepted) {
        const auto reply = call("submit", c.arguments);
        // An expected error is compared whole. For a success only the outcome counts, since the
        // reply's map is not spelled out in the table.
        if (c.expected.isError()) {
            EXPECT_EQ(reply, c.expected) << c.name;
        } else {
            EXPECT_TRUE(reply.isSuccess()) << c.name;
        }
    }
    // Newer than every unit shown so far, so only the display flag keeps it off the texture.
    auto notDisplayed = *submitArguments(keyframe, "h264", 100, true).asMap();
    notDisplayed.set("display", false);
    // Hiding a frame is no error: the unit is decoded and answered with success, only without
    // being published.
    const auto hidden = call("submit", notDisplayed);
    EXPECT_EQ(hidden.value().get("framePublished"), Value(false));
    // The same bytes without the flag are published. This holds although index 4,294,967,295 was
    // accepted earlier, so that unit does not block smaller indices that follow.
    EXPECT_EQ(call("submit", submitArguments(keyframe, "h264", 101, true)).value().get("framePublished"), Value(true));
    EXPECT_EQ(call("resize"), MethodResult::notImplemented());
}

TEST_F(MacOSGameStreamVideoPluginTest, CodecsFollowTheDecodersThatExist) {
    // Hidden before initialize, because its reply is where the list of codecs is given.
    decompression->hide_decoder(platform::VideoCodecType::HEVC);
    const auto reply = call("initialize", ValueMap{{"width", 320}, {"height", 240}, {"fps", 30}});
    ASSERT_TRUE(reply.isSuccess());
    EXPECT_EQ(reply.value().get("codecs"), Value(engine::ValueList{"h264"}));
    // The plugin goes by the codec named in the call, not by the bytes, which are H.264. The error
    // repeats the name as it was sent, in upper case.
    EXPECT_EQ(call("submit", submitArguments(streams().large[0].bytes, "H265", 0, true)),
              errorReply(video_errors::unsupportedCodec("H265")));
    EXPECT_EQ(call("dispose"), MethodResult::success());

    // HEVC is still hidden from above, so now no decoder is left and initialize itself is refused.
    decompression->hide_decoder(platform::VideoCodecType::H264);
    EXPECT_EQ(call("initialize", ValueMap{{"width", 320}, {"height", 240}, {"fps", 30}}),
              errorReply(video_errors::decoderUnavailable()));
}

TEST_F(MacOSGameStreamVideoPluginTest, TheNinthOutstandingUnitIsRefusedForBackpressure) {
    initialize();
    // With the outputs held no unit can finish, so all that are accepted stay outstanding.
    decompression->hold_outputs();
    // Indices 0 to 7 fill the eight places and index 8 is the ninth unit. The replies use the same
    // numbers as slots.
    for (std::size_t i = 0; i < 9; ++i) submit(streams().large[i], static_cast<std::int64_t>(i));
    // The ninth is answered first, as a refusal does not wait for the decoder.
    ASSERT_TRUE(app::testing::waitUntil([this] { return replied(8); }));
    EXPECT_EQ(*replies[8],
              MethodResult::error({"decoder_backpressure", "VideoToolbox has too many outstanding access units", {}}));
    for (std::size_t i = 0; i < 8; ++i) EXPECT_FALSE(replied(i)) << i;

    decompression->release_outputs();
    ASSERT_TRUE(waitForReplies());
    for (std::size_t i = 0; i < 8; ++i) {
        ASSERT_TRUE(replies[i]->isSuccess()) << i;
        // These units were submitted before the refusal and still report it, so the counters are
        // read when a unit is answered, not when it is sent.
        EXPECT_EQ(replies[i]->value().get("backpressureRejections"), Value(std::int64_t{1})) << i;
    }
}

TEST_F(MacOSGameStreamVideoPluginTest, AKeyframeWithOtherParameterSetsAnswersTheUnitsInFlightReconfigured) {
    initialize();
    decompression->hold_outputs();
    for (std::size_t i = 0; i < 3; ++i) submit(streams().large[i], static_cast<std::int64_t>(i));
    // A keyframe from the smaller stream, whose parameter sets differ, which forces a new decoder
    // session while three units are in the old one.
    const auto replacing = submit(streams().small[0], 3);
    // The outputs are still held, so the three answers come from the replacement itself and not
    // from the old session finishing its work.
    ASSERT_TRUE(app::testing::waitUntil([this] { return replied(0) && replied(1) && replied(2); }));
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(*replies[i],
                  MethodResult::error({"decoder_reconfigured", "A new keyframe replaced the decoder session", {}}))
            << i;
    }
    // Needed for the new keyframe, whose own output is held as well.
    decompression->release_outputs();
    ASSERT_TRUE(waitForReplies());
    ASSERT_TRUE(replies[replacing]->isSuccess());
    EXPECT_EQ(replies[replacing]->value().get("framePublished"), Value(true));
    // Replacing the session counts as one recovery, and the output width below is that of the
    // small stream, 160.
    EXPECT_EQ(replies[replacing]->value().get("deviceRecoveries"), Value(std::int64_t{1}));
    EXPECT_EQ(replies[replacing]->value().get("outputWidth"), Value(std::int64_t{160}));
}

TEST_F(MacOSGameStreamVideoPluginTest, DisposeAnswersOutstandingUnitsAndSilencesTheOldDecoder) {
    const auto textureId = initialize();
    int frameNotices = 0;
    // Ties the connection to this scope. It is destroyed before frameNotices, which the handler
    // refers to, so no late signal can reach a counter that is gone.
    QObject view;
    QObject::connect(&host.textureRegistry(), &engine::TextureRegistry::frameAvailable, &view,
                     [&frameNotices](qint64) { ++frameNotices; });
    decompression->hold_outputs();
    submit(streams().large[0], 0);
    submit(streams().large[1], 1);
    // Answered while the outputs are held, so dispose does not wait for the decoder to deliver.
    EXPECT_EQ(call("dispose"), MethodResult::success());
    ASSERT_TRUE(waitForReplies());
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(*replies[i], errorReply(video_errors::disposedBeforeCompletion())) << i;
    }
    EXPECT_EQ(host.textureRegistry().texture(textureId), nullptr);
    // Only now do the old session's outputs arrive, after their units were answered and the
    // texture was removed.
    decompression->release_outputs();
    // Waiting for the session to end gives late outputs time to do harm; checking the notices and
    // events earlier would prove little.
    ASSERT_TRUE(app::testing::waitUntil([this] { return decompression->live_sessions() == 0; }));
    EXPECT_EQ(frameNotices, 0);
    EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace lumaris::program
