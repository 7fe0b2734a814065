/*
 * Checks convertAnnexB against a table of small hand-written access units, then at its size limit.
 * Each table row gives a codec, input bytes and either the exact output or a refusal, and a single
 * loop compares them all. The rows cover start codes, NAL header checks, parameter sets and
 * keyframe detection for H.264 and H.265.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "annex_b_conversion.hpp"

namespace lumaris::program {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Expected {
    // Every start code, of three or four bytes, is replaced by a four-byte big-endian length: 00
    // 00 01 65 11 becomes 00 00 00 02 65 11. Parameter sets stay in this data as well.
    Bytes sampleData;
    // In codec order whatever the input order, without start code or length, and with the last one
    // of a kind winning: PPS 68 01, SPS 67 01, SPS 67 02 give 67 02, then 68 01. Empty when the
    // unit carries none.
    std::vector<Bytes> parameterSets;
    // Does not depend on parameter sets: an IDR slice alone sets it. For H.265 the type is bits 1
    // to 6 of the first byte, so 0x26 (19) and 0x2A (21) count as keyframes and 0x2C (22) does
    // not.
    bool containsKeyframe = false;
};

struct Case {
    std::string name;
    GameStreamVideoCodec codec;
    Bytes data;
    // Empty means that the whole input must be refused, even where a valid slice follows the
    // defect.
    std::optional<Expected> expected;
};

constexpr auto h264 = GameStreamVideoCodec::h264;
constexpr auto h265 = GameStreamVideoCodec::h265;

TEST(AnnexBConversion, RewritesValidUnitsAndRefusesEveryDefect) {
    // A refused row should hold one defect where possible, so that a failure points at one rule.
    // Four zeros before a 01 show how the split works: the last three belong to the start code and
    // the first stays with the unit before it, so 41 9A becomes 41 9A 00 with length 3.
    const std::vector<Case> cases = {
        {"h264 SPS, PPS and IDR slice",
         h264,
         {0, 0, 0, 1, 0x67, 0x42, 0x1F, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88, 0x80},
         Expected{{0, 0, 0, 3, 0x67, 0x42, 0x1F, 0, 0, 0, 2, 0x68, 0xCE, 0, 0, 0, 3, 0x65, 0x88, 0x80},
                  {{0x67, 0x42, 0x1F}, {0x68, 0xCE}},
                  true}},
        {"h264 parameter sets only", h264, {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE}, std::nullopt},
        {"h264 non-IDR slice with a delimiter and SEI",
         h264,
         {0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x41, 0x9A},
         Expected{{0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 2, 0x06, 0x05, 0, 0, 0, 2, 0x41, 0x9A}, {}, false}},
        {"h264 last SPS kept, PPS before SPS reordered",
         h264,
         {0, 0, 1, 0x68, 0x01, 0, 0, 1, 0x67, 0x01, 0, 0, 1, 0x67, 0x02, 0, 0, 1, 0x65, 0x11},
         Expected{{0, 0, 0, 2, 0x68, 0x01, 0, 0, 0, 2, 0x67, 0x01, 0, 0, 0, 2, 0x67, 0x02, 0, 0, 0, 2, 0x65, 0x11},
                  {{0x67, 0x02}, {0x68, 0x01}},
                  true}},
        {"byte before the first start code", h264, {0x09, 0, 0, 0, 1, 0x65, 0x11}, std::nullopt},
        {"zero bytes before the first start code",
         h264,
         {0, 0, 0, 0, 0, 1, 0x65, 0x11},
         Expected{{0, 0, 0, 2, 0x65, 0x11}, {}, true}},
        {"a zero before 00 00 01 past four bytes stays with the previous unit",
         h264,
         {0, 0, 1, 0x41, 0x9A, 0, 0, 0, 0, 1, 0x41, 0x9B},
         Expected{{0, 0, 0, 3, 0x41, 0x9A, 0, 0, 0, 0, 2, 0x41, 0x9B}, {}, false}},
        {"empty NAL unit between start codes", h264, {0, 0, 0, 1, 0, 0, 0, 1, 0x65, 0x11}, std::nullopt},
        {"empty NAL unit at the end", h264, {0, 0, 1, 0x65, 0x11, 0, 0, 1}, std::nullopt},
        {"no start code", h264, {0x65, 0x11, 0x22, 0x33}, std::nullopt},
        {"shorter than a start code", h264, {0, 0}, std::nullopt},
        {"empty", h264, {}, std::nullopt},
        {"h264 type 0", h264, {0, 0, 1, 0x00, 0x11, 0, 0, 1, 0x65, 0x11}, std::nullopt},
        {"h264 type 24", h264, {0, 0, 1, 0x18, 0x11, 0, 0, 1, 0x65, 0x11}, std::nullopt},
        {"h264 type 31", h264, {0, 0, 1, 0x1F, 0x11, 0, 0, 1, 0x65, 0x11}, std::nullopt},
        {"h264 forbidden bit", h264, {0, 0, 1, 0x85, 0x11}, std::nullopt},
        {"h265 VPS, SPS, PPS and IDR slice",
         h265,
         {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 0, 1, 0x42, 0x01, 0, 0, 0, 1, 0x44, 0x01, 0, 0, 1, 0x26, 0x01, 0xAF},
         Expected{{0, 0, 0, 3, 0x40, 0x01, 0x0C, 0, 0, 0, 2,    0x42, 0x01,
                   0, 0, 0, 2, 0x44, 0x01, 0,    0, 0, 3, 0x26, 0x01, 0xAF},
                  {{0x40, 0x01, 0x0C}, {0x42, 0x01}, {0x44, 0x01}},
                  true}},
        {"h265 CRA slice", h265, {0, 0, 1, 0x2A, 0x01, 0xAF}, Expected{{0, 0, 0, 3, 0x2A, 0x01, 0xAF}, {}, true}},
        {"h265 type 22 slice", h265, {0, 0, 1, 0x2C, 0x01, 0xAF}, Expected{{0, 0, 0, 3, 0x2C, 0x01, 0xAF}, {}, false}},
        {"h265 one-byte NAL unit", h265, {0, 0, 1, 0x02, 0, 0, 1, 0x02, 0x01}, std::nullopt},
        {"h265 temporal id plus one of 0", h265, {0, 0, 1, 0x02, 0x00, 0xAF}, std::nullopt},
        {"h265 forbidden bit", h265, {0, 0, 1, 0x82, 0x01, 0xAF}, std::nullopt},
        {"h265 parameter sets only", h265, {0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x42, 0x01}, std::nullopt},
        {"h264 slice read as h265", h265, {0, 0, 1, 0x65, 0x00, 0x11}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto converted = convertAnnexB(c.data, c.codec);
        // Ends the test at the first mismatch, since the comparisons below read both optionals.
        ASSERT_EQ(converted.has_value(), c.expected.has_value()) << c.name;
        if (!converted) continue;
        EXPECT_EQ(converted->sampleData, c.expected->sampleData) << c.name;
        EXPECT_EQ(converted->parameterSets, c.expected->parameterSets) << c.name;
        EXPECT_EQ(converted->containsKeyframe, c.expected->containsKeyframe) << c.name;
    }
}

// The limit is inclusive: exactly kMaxAccessUnitBytes converts, one byte more is refused.
TEST(AnnexBConversion, TakesUnitsUpTo16MiB) {
    // The filler holds no zero byte, so no second start code can appear and the buffer stays a
    // single unit.
    Bytes largest(kMaxAccessUnitBytes, 0x5A);
    const Bytes head{0, 0, 0, 1, 0x65};
    std::ranges::copy(head, largest.begin());
    const auto converted = convertAnnexB(largest, h264);
    ASSERT_TRUE(converted);
    // A four-byte start code gives way to a four-byte length, so the size does not change.
    EXPECT_EQ(converted->sampleData.size(), kMaxAccessUnitBytes);
    EXPECT_TRUE(converted->containsKeyframe);

    largest.push_back(0x5A);
    EXPECT_FALSE(convertAnnexB(largest, h264));
}

}  // namespace
}  // namespace lumaris::program
