/*
 * Checks two conversions of captured media: encoder records whose NAL units carry length prefixes
 * become one start-code byte stream, and raw audio buffers in several layouts become interleaved
 * stereo 16-bit samples. Record owns the byte vectors and lends them out through view(), so a
 * Record has to outlive the call that reads its view. The accepting tests compare whole outputs,
 * which pins order and padding as well as content. The refusing tests walk tables of inputs, and a
 * refused input yields a result that tests false.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "macos/capture_access_unit.hpp"
#include "macos/capture_pcm.hpp"

namespace lumaris::native::macos {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An encoder record over buffers the test owns.
struct Record {
    // The tests fill a Record by position (data, VPS, SPS, PPS, codec, length size), so swapping
    // two of these same-typed fields would still compile and quietly change what the cases mean.
    Bytes data;
    Bytes vps;
    Bytes sps;
    Bytes pps;
    std::int32_t codec = kLumarisVTCodecH264;
    std::uint64_t nal_length_size = 4;

    // The result borrows pointers into the vectors, so it goes stale once the Record is changed or
    // destroyed. An empty vector is passed as a null pointer with length 0.
    LumarisVTEncodedFrameV2 view() {
        LumarisVTEncodedFrameV2 record{kLumarisVTEncodedFrameSize};
        record.codec = codec;
        record.data = data.empty() ? nullptr : data.data();
        record.data_length = data.size();
        record.vps = vps.empty() ? nullptr : vps.data();
        record.vps_length = vps.size();
        record.sps = sps.empty() ? nullptr : sps.data();
        record.sps_length = sps.size();
        record.pps = pps.empty() ? nullptr : pps.data();
        record.pps_length = pps.size();
        record.nal_length_size = nal_length_size;
        return record;
    }
};

// Builds the encoder's layout: each unit follows its own length, high byte first. A three-byte
// unit gets the prefix 0, 0, 0, 3 at the default size and 0, 3 at size 2. A unit too long for the
// chosen prefix would have its length cut off.
Bytes length_prefixed(std::initializer_list<Bytes> units, std::size_t length_size = 4) {
    Bytes data;
    for (const auto& unit : units) {
        for (std::size_t i = length_size; i > 0; --i) data.push_back(std::uint8_t(unit.size() >> (8 * (i - 1))));
        data.insert(data.end(), unit.begin(), unit.end());
    }
    return data;
}

TEST(AnnexBAccessUnit, AKeyframeIsLedByItsParameterSets) {
    Record h264{length_prefixed({{0x65, 0xAA, 0xBB}, {0x65, 0xCC}}), {}, {0x67, 1, 2}, {0x68, 3}};
    // The NAL type is the low five bits of the first byte in H.264: 0x65 gives 5, an IDR slice,
    // while 0x67 and 0x68 give 7 and 8, SPS and PPS. The sets are written once, before the first
    // slice, even though the frame has two.
    const auto unit = annex_b_access_unit(h264.view());
    ASSERT_TRUE(unit);
    EXPECT_TRUE(unit->is_keyframe);
    EXPECT_EQ(unit->bytes, (Bytes{0, 0, 0, 1, 0x67, 1,    2,    0, 0, 0, 1, 0x68, 3,
                                  0, 0, 0, 1, 0x65, 0xAA, 0xBB, 0, 0, 0, 1, 0x65, 0xCC}));

    // HEVC keeps the type in bits 1 to 6, so 0x26 gives 19, an IDR picture, and the sets 0x40,
    // 0x42 and 0x44 give 32, 33 and 34. The input prefix is two bytes here, yet each output start
    // code still has four.
    Record hevc{length_prefixed({{0x26, 0x01, 0x77}}, 2), {0x40, 1}, {0x42, 1}, {0x44, 1}, kLumarisVTCodecHEVC, 2};
    const auto hevc_unit = annex_b_access_unit(hevc.view());
    ASSERT_TRUE(hevc_unit);
    EXPECT_TRUE(hevc_unit->is_keyframe);
    EXPECT_EQ(hevc_unit->bytes,
              (Bytes{0, 0, 0, 1, 0x40, 1, 0, 0, 0, 1, 0x42, 1, 0, 0, 0, 1, 0x44, 1, 0, 0, 0, 1, 0x26, 0x01, 0x77}));

    Record delta{length_prefixed({{0x41, 0x9A}}, 1), {}, {}, {}, kLumarisVTCodecH264, 1};
    const auto delta_unit = annex_b_access_unit(delta.view());
    ASSERT_TRUE(delta_unit);
    EXPECT_FALSE(delta_unit->is_keyframe);
    EXPECT_EQ(delta_unit->bytes, (Bytes{0, 0, 0, 1, 0x41, 0x9A})) << "a delta frame needs no parameter sets";
}

TEST(AnnexBAccessUnit, MalformedRecordsAreRefused) {
    struct Case {
        const char* name;
        Record record;
    };
    const Bytes sps{0x67, 1};
    const Bytes pps{0x68, 1};
    // The "truncated length" entry holds a sound two-byte unit followed by two of the four prefix
    // bytes, so one bad tail refuses the whole record instead of yielding the units before it.
    // "Length past the end" announces 9 bytes where 2 remain.
    const Case cases[] = {
        {"no data", {{}, {}, sps, pps}},
        {"length past the end", {{0, 0, 0, 9, 0x65, 1}, {}, sps, pps}},
        {"zero length", {{0, 0, 0, 0}, {}, sps, pps}},
        {"truncated length", {{0, 0, 0, 2, 0x41, 1, 0, 0}, {}, sps, pps}},
        {"NAL length size 5", {length_prefixed({{0x41}}), {}, sps, pps, kLumarisVTCodecH264, 5}},
        {"codec 3", {length_prefixed({{0x41}}), {}, sps, pps, 3}},
        {"keyframe without SPS", {length_prefixed({{0x65, 1}}), {}, {}, pps}},
        {"keyframe with a PPS for an SPS", {length_prefixed({{0x65, 1}}), {}, sps, sps}},
        {"HEVC unit of one byte", {length_prefixed({{0x02}}), {}, {}, {}, kLumarisVTCodecHEVC}},
        {"HEVC keyframe without VPS", {length_prefixed({{0x26, 1}}), {}, {0x42, 1}, {0x44, 1}, kLumarisVTCodecHEVC}},
        {"HEVC parameter set of one byte",
         {length_prefixed({{0x26, 1}}), {0x40}, {0x42, 1}, {0x44, 1}, kLumarisVTCodecHEVC}},
    };
    // Taken by value because view() is not const and the table is.
    for (auto [name, record] : cases) {
        SCOPED_TRACE(name);
        const auto unit = annex_b_access_unit(record.view());
        ASSERT_FALSE(unit);
        EXPECT_EQ(unit.error(), -21007);
    }
    Record record{length_prefixed({{0x41}})};
    auto view = record.view();
    // The record was built by view() and then given another declared size, which alone has to be
    // enough for refusal.
    view.struct_size = 87;
    EXPECT_FALSE(annex_b_access_unit(view));
}

// Audio buffers are untyped bytes, so the samples are copied in their native representation, four
// bytes each.
std::vector<std::uint8_t> float_bytes(std::initializer_list<float> samples) {
    std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
    std::memcpy(bytes.data(), std::data(samples), bytes.size());
    return bytes;
}

TEST(InterleavedStereoPcm, FloatSamplesAreClampedScaledAndNanIsSilence) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    const platform::AudioFormat planar{};
    // Samples scale by 32768 and clamp to the 16-bit range: 0.5 gives 16384, -0.25 gives -8192,
    // and 1.0 would give 32768 but stops at 32767. Infinity is not clamped like 1.5; it becomes 0,
    // as NaN does.
    const auto samples = interleaved_stereo_s16(
        planar, 4, {float_bytes({1.5f, 0.5f, nan, 1.0f}), float_bytes({-1.5f, -0.25f, infinity, -1.0f})});
    ASSERT_TRUE(samples);
    EXPECT_EQ(*samples, (std::vector<std::int16_t>{32767, -32768, 16384, -8192, 0, 0, 32767, -32768}));
}

TEST(InterleavedStereoPcm, InterleavedAndIntegerLayoutsAreRead) {
    // One buffer carries both channels, so a frame is two floats, 8 bytes.
    platform::AudioFormat interleaved{.non_interleaved = false, .bytes_per_frame = 8};
    const auto floats = interleaved_stereo_s16(interleaved, 2, {float_bytes({0.5f, -0.5f, 0.0f, 1.0f})});
    ASSERT_TRUE(floats);
    EXPECT_EQ(*floats, (std::vector<std::int16_t>{16384, -16384, 0, 32767}));

    platform::AudioFormat integers{
        .is_float = false, .non_interleaved = false, .bits_per_channel = 16, .bytes_per_frame = 4};
    const std::int16_t pcm[] = {100, -200, 300, -400};
    std::vector<std::uint8_t> bytes(sizeof(pcm));
    std::memcpy(bytes.data(), pcm, sizeof(pcm));
    EXPECT_EQ(*interleaved_stereo_s16(integers, 2, {bytes}), (std::vector<std::int16_t>{100, -200, 300, -400}));

    // Planar again, so bytes_per_frame covers one channel: a single 8-byte double. -2.0 clamps to
    // -32768.
    platform::AudioFormat doubles{.bits_per_channel = 64, .bytes_per_frame = 8};
    const double values[] = {0.25, -2.0};
    std::vector<std::uint8_t> left(8), right(8);
    std::memcpy(left.data(), &values[0], 8);
    std::memcpy(right.data(), &values[1], 8);
    EXPECT_EQ(*interleaved_stereo_s16(doubles, 1, {left, right}), (std::vector<std::int16_t>{8192, -32768}));
}

TEST(InterleavedStereoPcm, LayoutsItCannotReadGiveNothing) {
    struct Case {
        const char* name;
        platform::AudioFormat format;
        std::vector<std::vector<std::uint8_t>> buffers;
    };
    const auto two = float_bytes({0.1f, 0.2f});
    // Each case asks for two frames. The 24-bit entry would need 6 bytes of the 8 supplied, so it
    // is the sample format that is refused, not the size. The last entry's left buffer has 4 bytes
    // where two floats need 8.
    const Case cases[] = {
        {"big-endian", {.big_endian = true}, {two, two}},
        {"not packed", {.packed = false}, {two, two}},
        {"not linear", {.linear_pcm = false}, {two, two}},
        {"24-bit integers", {.is_float = false, .bits_per_channel = 24, .bytes_per_frame = 3}, {two, two}},
        {"12 bits", {.bits_per_channel = 12}, {two, two}},
        {"no right channel buffer", {}, {two}},
        {"no buffers", {}, {}},
        {"sample past the buffer", {}, {float_bytes({0.1f}), two}},
    };
    for (const auto& [name, format, buffers] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(interleaved_stereo_s16(format, 2, buffers));
    }
}

}  // namespace
}  // namespace lumaris::native::macos
