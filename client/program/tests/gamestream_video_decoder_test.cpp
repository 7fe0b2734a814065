/*
 * Drives the H.264 decoder with encoded test streams and checks what it answers for each unit. A
 * test admits units, keeps the returned slots, waits for the answers and then reads results by
 * slot, finding either a map of telemetry or an error. To keep units in flight, a test makes the
 * decompression hold its outputs, looks at what is answered meanwhile, and releases them later.
 * Answers, texture notices and session teardown complete separately, so they are waited for
 * separately where their timing matters.
 */
#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "annex_b_conversion.hpp"
#include "video_decoder_fixture.hpp"

namespace lumaris::program {
namespace {

using testing::EncodedUnit;
using testing::field;
using testing::integerField;

// Adds the two encoded streams and shorthand for reading results. The large stream decodes to 320
// x 240 and the small one to a width of 160, so switching between them brings new parameter sets.
// Units 0 and 6 of the large stream are keyframes.
class GameStreamVideoDecoderTest : public testing::VideoDecoderFixture {
protected:
    void SetUp() override {
        // A fatal failure here ends SetUp before the base fixture is set up, and GoogleTest then
        // skips the test body.
        ASSERT_TRUE(testing::h264TestStreams().complete()) << "the ffmpeg command made no stream";
        VideoDecoderFixture::SetUp();
    }

    static const EncodedUnit& large(std::size_t i) { return testing::h264TestStreams().large[i]; }
    static const EncodedUnit& small(std::size_t i) { return testing::h264TestStreams().small[i]; }

    // The ASSERT lines return from this helper alone, so the calling test carries on. Their order
    // matters: the slot must be answered before it is dereferenced, and must hold an error before
    // error() is read.
    void expectFailure(std::size_t slot, const GameStreamVideoError& error) {
        ASSERT_TRUE(answered(slot));
        ASSERT_FALSE(*results[slot]) << "unit " << slot << " was not refused";
        EXPECT_EQ(results[slot]->error(), error) << "unit " << slot;
    }

    // Dereferences the slot unchecked, so the unit has to be answered before this is called.
    bool published(std::size_t slot) { return field(*results[slot], "framePublished") == engine::Value(true); }
};

TEST_F(GameStreamVideoDecoderTest, WaitsForAKeyframeAndPublishesItToTheTexture) {
    EXPECT_TRUE(texture->copyPixelBuffer().isNull()) << "nothing before the first image";
    const auto dependent = admit(large(1), 1);
    ASSERT_TRUE(waitForAnswers());
    const auto& dropped = *results[dependent];
    ASSERT_TRUE(dropped);
    EXPECT_EQ(field(dropped, "framePublished"), engine::Value(false));
    EXPECT_EQ(field(dropped, "requiresKeyframe"), engine::Value(true));
    EXPECT_EQ(integerField(dropped, "decodedBytes"), 0);
    EXPECT_FALSE(dropped->contains("outputWidth"));

    // Index 0 is accepted although index 1 was admitted earlier, because the dropped unit
    // published nothing and so set no mark for later images to beat.
    const auto keyframe = admit(large(0), 0);
    ASSERT_TRUE(waitForAnswers());
    const auto& shown = *results[keyframe];
    ASSERT_TRUE(shown);
    const std::vector<std::string> keys{"frameIndex",
                                        "framePublished",
                                        "encodedBytes",
                                        "decodedBytes",
                                        "inputCopyUs",
                                        "queueUs",
                                        "decodeUs",
                                        "publishNotifyUs",
                                        "nativeTotalUs",
                                        "completionDispatchUs",
                                        "texturePullFrameIndex",
                                        "publishToTexturePullUs",
                                        "texturePullCount",
                                        "backpressureRejections",
                                        "lateOutputDrops",
                                        "framesRendered",
                                        "framesDecoded",
                                        "pendingInputUnits",
                                        "nativeOutstandingUnits",
                                        "nativeOutstandingBytes",
                                        "gpuSurface",
                                        "gpuSurfaceBytes",
                                        "cpuFallback",
                                        "requiresKeyframe",
                                        "deviceRecoveries",
                                        "outputWidth",
                                        "outputHeight"};
    std::vector<std::string> order;
    for (const auto& [key, value] : *shown) order.push_back(*key.asString());
    EXPECT_EQ(order, keys);
    EXPECT_EQ(field(shown, "framePublished"), engine::Value(true));
    EXPECT_EQ(field(shown, "requiresKeyframe"), engine::Value(false));
    EXPECT_EQ(integerField(shown, "encodedBytes"), static_cast<std::int64_t>(large(0).bytes.size()));
    EXPECT_GE(integerField(shown, "decodedBytes"), 320 * 240 * 4);
    EXPECT_EQ(integerField(shown, "outputWidth"), 320);
    EXPECT_EQ(integerField(shown, "outputHeight"), 240);
    EXPECT_EQ(integerField(shown, "framesRendered"), 1);
    // The pull made before the first image returned null and is not counted. Until a pull yields
    // an image, the frame index and the delay are both -1.
    EXPECT_EQ(integerField(shown, "texturePullCount"), 0);
    EXPECT_EQ(integerField(shown, "texturePullFrameIndex"), -1);
    EXPECT_EQ(integerField(shown, "publishToTexturePullUs"), -1);
    ASSERT_TRUE(app::testing::waitUntil([this] { return textureNotices == 1; }));
    EXPECT_EQ(events, std::vector<std::string>{"firstFrameRendered"});

    const QImage image = texture->copyPixelBuffer();
    ASSERT_EQ(image.size(), QSize(320, 240));
    const QColor box = image.pixelColor(20, 20);
    EXPECT_NEAR(box.red(), testing::kBoxColour.red(), 16);
    EXPECT_NEAR(box.green(), testing::kBoxColour.green(), 16);
    EXPECT_NEAR(box.blue(), testing::kBoxColour.blue(), 16);

    // The pull just made shows up in the telemetry of the next unit: one pull, of frame 0.
    const auto next = admit(large(1), 1);
    ASSERT_TRUE(waitForAnswers());
    EXPECT_EQ(integerField(*results[next], "texturePullCount"), 1);
    EXPECT_EQ(integerField(*results[next], "texturePullFrameIndex"), 0);
    EXPECT_GE(integerField(*results[next], "publishToTexturePullUs"), 0);
    ASSERT_TRUE(app::testing::waitUntil([this] { return textureNotices == 2; }));
    EXPECT_EQ(events.size(), 1u) << "the first frame is announced once";
}

TEST_F(GameStreamVideoDecoderTest, PublishesOnlyDisplayedImagesNewerThanTheLastOne) {
    struct Unit {
        std::int64_t frameIndex;
        bool display;
        bool published;
    };
    // In the first case 5 and 7 are published, then 6 arrives behind 7 and counts as one late
    // drop. In the second, 4294967295 is the largest 32-bit index, so the 0 that follows is its
    // successor and must count as newer, where a plain comparison would drop it.
    const struct {
        const char* name;
        std::vector<Unit> units;
        std::int64_t lateOutputDrops;
    } cases[] = {
        {"out of order", {{5, true, true}, {7, true, true}, {6, true, false}}, 1},
        {"wrap-around", {{4'294'967'295, true, true}, {0, true, true}}, 0},
        // Only an image meant to be shown that comes after a newer one is late.
        {"not displayed", {{1, true, true}, {2, false, false}, {3, true, true}}, 0},
        {"not displayed and older", {{5, true, true}, {7, true, true}, {6, false, false}}, 0},
    };
    for (const auto& c : cases) {
        // Each case gets a new decoder, so the last published index and the counters start afresh.
        // Clearing results makes slot i match unit i again.
        decoder->stop();
        decoder = makeDecoder();
        results.clear();
        // The bytes stay in decoding order whatever index they carry, so each unit decodes and the
        // index affects publication alone.
        for (std::size_t i = 0; i < c.units.size(); ++i) admit(large(i), c.units[i].frameIndex, c.units[i].display);
        ASSERT_TRUE(waitForAnswers()) << c.name;
        for (std::size_t i = 0; i < c.units.size(); ++i) {
            ASSERT_TRUE(*results[i]) << c.name;
            EXPECT_EQ(published(i), c.units[i].published) << c.name << " unit " << i;
            EXPECT_EQ(integerField(*results[i], "frameIndex"), c.units[i].frameIndex) << c.name;
        }
        EXPECT_EQ(integerField(*results.back(), "lateOutputDrops"), c.lateOutputDrops) << c.name;
        EXPECT_EQ(integerField(*results.back(), "framesDecoded"), static_cast<std::int64_t>(c.units.size()));
    }
}

// A stream's start as a host sends it when it answers the viewer's first key-frame request with a
// second keyframe: the first chain's images still in flight are superseded, which is no sign of a
// decoder that falls behind.
TEST_F(GameStreamVideoDecoderTest, ImagesOfASupersededChainAreNotCountedLate) {
    decompression->hold_outputs();
    for (std::size_t i = 0; i <= 6; ++i) admit(large(i), static_cast<std::int64_t>(i));
    // Refused on the decode queue, so answered only once the second keyframe has started decoding.
    const auto marker = admit({1, 2, 3, 4}, 7, false);
    // Waits for the marker alone, because the seven held units cannot be answered before the
    // release.
    ASSERT_TRUE(app::testing::waitUntil([&] { return answered(marker); }));
    decompression->release_outputs();
    ASSERT_TRUE(waitForAnswers());
    for (std::size_t i = 0; i < 6; ++i) {
        ASSERT_TRUE(*results[i]) << i;
        EXPECT_FALSE(published(i)) << i;
    }
    ASSERT_TRUE(*results[6]);
    EXPECT_TRUE(published(6));
    // Seven images were decoded and one was rendered; the six from the older chain appear in
    // neither framesRendered nor lateOutputDrops.
    EXPECT_EQ(integerField(*results[6], "framesDecoded"), 7);
    EXPECT_EQ(integerField(*results[6], "framesRendered"), 1);
    EXPECT_EQ(integerField(*results[6], "lateOutputDrops"), 0);
}

TEST_F(GameStreamVideoDecoderTest, AKeyframeWithTheSameParameterSetsKeepsTheSession) {
    for (std::size_t i = 0; i < 8; ++i) admit(large(i), static_cast<std::int64_t>(i));
    ASSERT_TRUE(waitForAnswers());
    for (std::size_t i = 0; i < 8; ++i) {
        ASSERT_TRUE(*results[i]) << i;
        EXPECT_EQ(integerField(*results[i], "deviceRecoveries"), 0) << i;
    }
    // Images of the older chain still in flight when the second keyframe starts are not shown.
    EXPECT_TRUE(published(6));
    EXPECT_TRUE(published(7));
    EXPECT_EQ(decompression->live_sessions(), 1u);
    EXPECT_EQ(platform.budget->liveSessions(), 1);
}

TEST_F(GameStreamVideoDecoderTest, NewParameterSetsReplaceTheSessionAndItsUnitsAreAnsweredReconfigured) {
    // With outputs held, the three large units are still outstanding when the small keyframe
    // arrives, so their answers can come only from the session being replaced.
    decompression->hold_outputs();
    for (std::size_t i = 0; i < 3; ++i) admit(large(i), static_cast<std::int64_t>(i));
    const auto replacing = admit(small(0), 3);
    ASSERT_TRUE(app::testing::waitUntil([this] { return answered(0) && answered(1) && answered(2); }));
    for (std::size_t i = 0; i < 3; ++i) expectFailure(i, video_errors::reconfigured());
    EXPECT_FALSE(answered(replacing));

    decompression->release_outputs();
    ASSERT_TRUE(waitForAnswers());
    ASSERT_TRUE(*results[replacing]);
    EXPECT_TRUE(published(replacing));
    EXPECT_EQ(integerField(*results[replacing], "deviceRecoveries"), 1);
    EXPECT_EQ(integerField(*results[replacing], "outputWidth"), 160);
    // The old session may still be shutting down after the new unit is answered, so both counts
    // are waited for.
    ASSERT_TRUE(app::testing::waitUntil([this] { return decompression->live_sessions() == 1; }));
    EXPECT_TRUE(app::testing::waitUntil([this] { return platform.budget->liveSessions() == 1; }));
}

// The unit without its NAL units of the given H.264 type.
std::vector<std::uint8_t> without(const std::vector<std::uint8_t>& unit, std::uint8_t type) {
    // Offsets where the start codes begin. Bytes ahead of the first one are not kept, and input
    // without any gives an empty result.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 3 < unit.size(); ++i) {
        // A zero just before the code makes it the four-byte form, and that zero is taken along:
        // in 00 00 00 01 68 the match is at i = 1 and the start is 0.
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1)
            starts.push_back(i > 0 && unit[i - 1] == 0 ? i - 1 : i);
    }
    std::vector<std::uint8_t> kept;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const auto begin = unit.begin() + std::ptrdiff_t(starts[k]);
        const auto end = k + 1 < starts.size() ? unit.begin() + std::ptrdiff_t(starts[k + 1]) : unit.end();
        // Only zeros precede the 1 that ends a start code, so the first 1 in the range marks it
        // and the header follows.
        const auto header = std::find(begin, end, std::uint8_t{1}) + 1;
        // The type is the low five bits of the header: 0x68 & 0x1F = 8, a picture parameter set,
        // which is left out when type is 8.
        if (header == end || (*header & 0x1F) != type) kept.insert(kept.end(), begin, end);
    }
    return kept;
}

TEST_F(GameStreamVideoDecoderTest, AKeyframeMissingAParameterSetFailsAfterTheSessionIsRetired) {
    admit(large(0), 0);
    admit(large(1), 1);
    ASSERT_TRUE(waitForAnswers());
    const auto spsOnly = without(small(0).bytes, 8);
    ASSERT_LT(spsOnly.size(), small(0).bytes.size()) << "the keyframe had a picture parameter set";
    const auto failing = admit(spsOnly, 2, true);
    // This unit continues the large chain, but the session that held the chain is gone, so it is
    // dropped with a request for a keyframe instead of failing.
    const auto dependent = admit(large(2), 3);
    ASSERT_TRUE(waitForAnswers());
    expectFailure(failing, video_errors::decoderFailure("The keyframe is missing required h264 parameter sets"));
    ASSERT_TRUE(*results[dependent]);
    EXPECT_FALSE(published(dependent));
    EXPECT_EQ(field(*results[dependent], "requiresKeyframe"), engine::Value(true));
    // Retiring the session counts as a recovery even though no new one took its place.
    EXPECT_EQ(integerField(*results[dependent], "deviceRecoveries"), 1);
    EXPECT_TRUE(app::testing::waitUntil([this] { return decompression->live_sessions() == 0; }));
}

TEST_F(GameStreamVideoDecoderTest, AFullSessionBudgetRefusesANewSession) {
    for (int i = 0; i < GameStreamVideoSessionBudget::kMaxLiveSessions; ++i) {
        ASSERT_TRUE(platform.budget->tryAcquire());
    }
    const auto refused = admit(large(0), 0);
    ASSERT_TRUE(waitForAnswers());
    expectFailure(refused, video_errors::decoderFailure("VideoToolbox still has retired sessions awaiting cleanup"));

    // One place becomes free, and unit 6, a keyframe, lets decoding start. The decoder takes that
    // place, so the count returns to the maximum.
    platform.budget->release();
    const auto resumed = admit(large(6), 6);
    ASSERT_TRUE(waitForAnswers());
    EXPECT_TRUE(published(resumed));
    EXPECT_EQ(platform.budget->liveSessions(), GameStreamVideoSessionBudget::kMaxLiveSessions);
}

TEST_F(GameStreamVideoDecoderTest, AFailedUnitIsAnsweredWithItsSentenceAndTheNextKeyframeResumes) {
    using Setup = std::function<void(platform::AvcodecVideoDecompression&)>;
    // The first two cases fail through their bytes or keyframe flag, the last two through an error
    // planted in the decompression, whose code must reappear in the sentence.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool keyframe;
        Setup setup;
        std::string sentence;
    } cases[] = {
        {"no start code", {1, 2, 3, 4}, false, {}, "The frame is not a valid Annex-B access unit"},
        {"dependent frame marked keyframe",
         large(1).bytes,
         true,
         {},
         "Keyframe metadata does not match its coded payload"},
        {"session creation fails", large(0).bytes, true,
         [](auto& decompression) { decompression.fail_next_create(-12913); },
         "Unable to create a hardware decoder (OSStatus -12913)"},
        {"decode call refused", large(0).bytes, true,
         [](auto& decompression) { decompression.fail_next_decode(-12909); },
         "VideoToolbox rejected the frame (OSStatus -12909)"},
    };
    for (const auto& c : cases) {
        decoder->stop();
        decoder = makeDecoder();
        results.clear();
        // The planted failure applies to one call, so the keyframe admitted right after the
        // failing unit gets through.
        if (c.setup) c.setup(*decompression);
        admit(c.bytes, 0, c.keyframe);
        admit(large(0), 1);
        ASSERT_TRUE(waitForAnswers()) << c.name;
        expectFailure(0, video_errors::decoderFailure(c.sentence));
        ASSERT_TRUE(*results[1]) << c.name;
        EXPECT_TRUE(published(1)) << c.name;
    }
}

TEST_F(GameStreamVideoDecoderTest, AdmissionRefusesANinthUnitAndMoreThan32MiBOutstanding) {
    decompression->hold_outputs();
    for (std::size_t i = 0; i < 8; ++i) admit(large(i), static_cast<std::int64_t>(i));
    const auto ninth = admit(large(8), 8);
    ASSERT_TRUE(app::testing::waitUntil([&] { return answered(ninth); }));
    expectFailure(ninth, video_errors::backpressure());
    decompression->release_outputs();
    ASSERT_TRUE(waitForAnswers());
    for (std::size_t i = 0; i < 8; ++i) {
        ASSERT_TRUE(*results[i]) << i;
        // These units were admitted before the refusal but answered after it, so their telemetry
        // includes it.
        EXPECT_EQ(integerField(*results[i], "backpressureRejections"), 1);
    }
    // Unit 6 is a keyframe, so it needs nothing from the refused unit 8.
    const auto afterwards = admit(large(6), 9);
    ASSERT_TRUE(waitForAnswers());
    EXPECT_TRUE(*results[afterwards]) << "a unit is admitted again once the others finished";

    decoder->stop();
    decoder = makeDecoder();
    results.clear();
    decompression->hold_outputs();
    auto padded = large(1).bytes;
    // Trailing zeros bring the unit to the largest permitted size. One such unit fits beside the
    // keyframe; a second exceeds the limit on outstanding bytes long before eight units are
    // reached.
    padded.resize(kMaxAccessUnitBytes, 0);
    admit(large(0), 0);
    admit(padded, 1, false);
    const auto overBudget = admit(padded, 2, false);
    padded.push_back(0);
    const auto oversize = admit(padded, 3, false);
    ASSERT_TRUE(app::testing::waitUntil([&] { return answered(overBudget) && answered(oversize); }));
    expectFailure(overBudget, video_errors::backpressure());
    expectFailure(oversize, video_errors::backpressure());
    decompression->release_outputs();
    ASSERT_TRUE(waitForAnswers());
    EXPECT_EQ(integerField(*results[1], "backpressureRejections"), 2);
}

TEST_F(GameStreamVideoDecoderTest, StopAnswersOutstandingUnitsOnceAndClearsTheTexture) {
    admit(large(0), 0);
    ASSERT_TRUE(waitForAnswers());
    ASSERT_FALSE(texture->copyPixelBuffer().isNull());
    // Takes in the keyframe's notice now, so the final count of 1 shows that neither stop nor the
    // late unit added another.
    ASSERT_TRUE(app::testing::waitUntil([this] { return textureNotices == 1; }));

    decompression->hold_outputs();
    for (std::size_t i = 1; i <= 3; ++i) admit(large(i), static_cast<std::int64_t>(i));
    decoder->stop();
    // The outputs are still held, so these answers come from stop itself.
    ASSERT_TRUE(waitForAnswers());
    for (std::size_t i = 1; i <= 3; ++i) expectFailure(i, video_errors::disposedBeforeCompletion());
    EXPECT_TRUE(texture->copyPixelBuffer().isNull());
    decompression->release_outputs();
    ASSERT_TRUE(app::testing::waitUntil([this] { return decompression->live_sessions() == 0; }));
    EXPECT_TRUE(app::testing::waitUntil([this] { return platform.budget->liveSessions() == 0; }));

    // A second stop has to be harmless. A unit admitted after it gets a different error from the
    // units that stop cut short.
    decoder->stop();
    const auto late = admit(large(4), 4);
    ASSERT_TRUE(waitForAnswers());
    expectFailure(late, video_errors::noLongerAccepts());
    EXPECT_EQ(textureNotices, 1);
    EXPECT_EQ(events.size(), 1u);
}

}  // namespace
}  // namespace lumaris::program
