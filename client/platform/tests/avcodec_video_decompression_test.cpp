/*
 * Encodes a two-coloured test picture with the libavcodec encoder, decodes the samples through a
 * decompression session and checks what its callback reports. The fixture first builds a format
 * description and session from a keyframe's parameter sets, then wraps sample bytes for decoding.
 * The session's callback appends to a list guarded by a mutex, and the test thread waits on that
 * list, so a decode call's status and its later output are checked separately. The last test
 * exercises the format description alone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "avcodec_video_compression.hpp"
#include "avcodec_video_decompression.hpp"

namespace lumaris::platform {
namespace {

using namespace std::chrono_literals;

// Both sizes are multiples of 16, the H.264 macroblock size, and so is the colour edge at x = 80,
// which keeps the two colours out of a shared macroblock.
constexpr std::uint32_t kWidth = 160;
constexpr std::uint32_t kHeight = 96;

// Blue comes first to match the byte order of a BGRA pixel.
struct DecodedBgr {
    std::uint8_t b = 0, g = 0, r = 0;
};
constexpr DecodedBgr kLeft{40, 60, 200};
constexpr DecodedBgr kRight{210, 120, 30};

// A picture whose left half and right half have colours of their own.
std::shared_ptr<const PixelBuffer> two_halves() {
    auto image = std::make_shared<PixelBuffer>(PixelBuffer::bgra(kWidth, kHeight));
    auto& plane = image->planes[0];
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            const auto colour = x < kWidth / 2 ? kLeft : kRight;
            // Rows are bytes_per_row apart, which need not equal width * 4. Pixel (2, 1) starts at
            // bytes_per_row + 8.
            auto* pixel = plane.bytes.data() + std::size_t{y} * plane.bytes_per_row + std::size_t{x} * 4;
            pixel[0] = colour.b, pixel[1] = colour.g, pixel[2] = colour.r, pixel[3] = 255;
        }
    }
    return image;
}

// Lossy coding and colour conversion shift values a little, so a channel may be off by up to 12: a
// red of 200 passes from 188 to 212. Alpha has no such margin and must be exactly 255.
bool near(const PixelBuffer& image, std::uint32_t x, std::uint32_t y, DecodedBgr colour) {
    const auto& plane = image.planes[0];
    const auto* pixel = plane.bytes.data() + std::size_t{y} * plane.bytes_per_row + std::size_t{x} * 4;
    const auto close = [](int a, int b) { return std::abs(a - b) <= 12; };
    return close(pixel[0], colour.b) && close(pixel[1], colour.g) && close(pixel[2], colour.r) && pixel[3] == 255;
}

// Frames of the two-halves picture from the libavcodec encoder, the first a keyframe.
std::vector<EncodedSample> encode_frames(VideoCodecType codec, std::size_t count) {
    AvcodecVideoCompression compression;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<EncodedSample> frames;
    // Declared after the mutex, condition variable and vector that the callback captures by
    // reference, so it is destroyed before them.
    std::unique_ptr<CompressionSession> session;
    const auto created = compression.create_session(
        kWidth, kHeight, codec, {}, {.pixel_format = kPixelFormatBGRA},
        [&](std::uint64_t, std::int32_t, bool, const EncodedSample* sample) {
            std::lock_guard lock(mutex);
            // The callback may come without a sample. The frame is copied because the callback
            // gets just a pointer to it.
            if (sample != nullptr) frames.push_back(*sample);
            changed.notify_all();
        },
        session);
    EXPECT_EQ(created, 0);
    for (std::size_t i = 0; i < count; ++i) {
        bool dropped = false;
        EXPECT_EQ(session->encode_frame(two_halves(), {}, {}, i == 0, i + 1, dropped), 0);
    }
    std::unique_lock lock(mutex);
    // The wait is bounded, so a stalled encoder yields a short list instead of a hang. Callers
    // therefore assert the number of frames before they index it.
    changed.wait_for(lock, 20s, [&] { return frames.size() >= count; });
    return frames;
}

// One call of the session's callback, kept so that the test thread can inspect it later. The image
// is null when decoding failed.
struct DecodedOutput {
    std::uint64_t reference = 0;
    std::int32_t status = 0;
    bool dropped = false;
    std::shared_ptr<const PixelBuffer> image;
};

class DecompressionTest : public ::testing::Test {
protected:
    // Returns the first status that is not 0, whether from the format description or the session,
    // so tests can expect either failure from one call. On success it leaves format and session
    // set, which decode() relies on.
    std::int32_t create(const EncodedSample& keyframe, VideoCodecType codec) {
        // These spans view the keyframe's own bytes, so the keyframe has to outlive this call.
        std::vector<std::span<const std::uint8_t>> sets(keyframe.parameter_sets.begin(), keyframe.parameter_sets.end());
        const auto made = create_video_format_description(codec, sets, 4, format);
        if (made != 0) return made;
        return decompression.create_session(
            format, {true, true}, {},
            [this](std::uint64_t reference, std::int32_t status, bool dropped,
                   std::shared_ptr<const PixelBuffer> image) {
                // The callback runs on the session's thread while the test thread reads outputs,
                // so both sides take the mutex.
                std::lock_guard lock(mutex);
                outputs.push_back({reference, status, dropped, std::move(image)});
                changed.notify_all();
            },
            session);
    }

    // Copies the bytes into a block of exactly their size and submits it as one sample. The
    // returned status covers just the submission; damage inside the data shows up later in
    // outputs. Needs a successful create() first.
    std::int32_t decode(std::span<const std::uint8_t> data, std::uint64_t reference) {
        std::shared_ptr<BlockBuffer> block;
        EXPECT_EQ(BlockBuffer::create(data.size(), block), 0);
        EXPECT_EQ(block->replace_data(data, 0), 0);
        std::optional<CompressedVideoSample> sample;
        EXPECT_EQ(create_ready_sample(block, format, {}, data.size(), sample), 0);
        bool dropped = false;
        return session->decode_frame(*sample, reference, dropped);
    }

    // Returns a copy taken under the lock. The count is a total since outputs was last cleared,
    // not the number of new entries, and after 20 seconds the list may be shorter than asked.
    std::vector<DecodedOutput> wait_for_outputs(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 20s, [&] { return outputs.size() >= count; });
        return outputs;
    }

    AvcodecVideoDecompression decompression;
    std::shared_ptr<const VideoFormatDescription> format;
    std::unique_ptr<DecompressionSession> session;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<DecodedOutput> outputs;
};

TEST_F(DecompressionTest, EachSampleGivesItsPictureInOrderOnTheSessionsThread) {
    for (const auto codec : {VideoCodecType::H264, VideoCodecType::HEVC}) {
        SCOPED_TRACE(codec == VideoCodecType::HEVC ? "HEVC" : "H.264");
        // Both codecs share the fixture, and entries left from the H.264 round would satisfy the
        // HEVC round's wait at once.
        outputs.clear();
        const auto frames = encode_frames(codec, 4);
        ASSERT_EQ(frames.size(), 4u);
        ASSERT_TRUE(decompression.is_hardware_decode_supported(codec));
        ASSERT_EQ(create(frames[0], codec), 0);
        EXPECT_EQ(session->set_real_time(true), 0);
        // References run from 100 to 103, unlike the indexes 0 to 3 and the encoder's 1 to 4, so a
        // match shows that the caller's own number came back.
        for (std::size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(decode(frames[i].data, 100 + i), 0);
        const auto produced = wait_for_outputs(frames.size());
        ASSERT_EQ(produced.size(), frames.size());
        std::set<const PixelBuffer*> images;
        for (std::size_t i = 0; i < produced.size(); ++i) {
            const auto& output = produced[i];
            EXPECT_EQ(output.reference, 100 + i);
            EXPECT_EQ(output.status, 0);
            EXPECT_FALSE(output.dropped);
            ASSERT_TRUE(output.image);
            EXPECT_EQ(output.image->pixel_format, kPixelFormatBGRA);
            EXPECT_EQ(output.image->width, kWidth);
            EXPECT_EQ(output.image->height, kHeight);
            // The probes at (40, 48) and (120, 48) are the centres of the halves, far from the
            // edge at x = 80 where coding may mix the colours.
            EXPECT_TRUE(near(*output.image, kWidth / 4, kHeight / 2, kLeft));
            EXPECT_TRUE(near(*output.image, kWidth * 3 / 4, kHeight / 2, kRight));
            // The produced list still holds a reference to its images, so a buffer used twice
            // would appear as a repeated address and leave fewer than 4 entries in the set.
            images.insert(output.image.get());
        }
        EXPECT_EQ(images.size(), produced.size()) << "an image still held is never reused";
        session->invalidate();
    }
    // The last session object still exists here, so it is invalidation, not destruction, that
    // takes a session out of the count.
    EXPECT_EQ(decompression.live_sessions(), 0u);
}

TEST_F(DecompressionTest, BrokenSamplesAndRefusedCallsAnswerTheirStatus) {
    const auto frames = encode_frames(VideoCodecType::H264, 1);
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(create(frames[0], VideoCodecType::H264), 0);

    // The four-byte length announces 9 bytes but 2 follow.
    const std::vector<std::uint8_t> overlong{0, 0, 0, 9, 0x65, 1};
    ASSERT_EQ(decode(overlong, 1), 0) << "a sample is checked on the session's thread";
    // The injected failure hits one call and is returned directly, with no callback. Of the three
    // samples, just references 1 and 3 reach outputs, hence the wait for two. Reference 3 also
    // shows that the session goes on after bad data.
    decompression.fail_next_decode(-12911);
    EXPECT_EQ(decode(frames[0].data, 2), -12911);
    ASSERT_EQ(decode(frames[0].data, 3), 0);
    const auto produced = wait_for_outputs(2);
    ASSERT_EQ(produced.size(), 2u);
    EXPECT_EQ(produced[0].reference, 1u);
    EXPECT_EQ(produced[0].status, decompression_status::kBadData);
    EXPECT_FALSE(produced[0].image);
    EXPECT_EQ(produced[1].reference, 3u);
    EXPECT_TRUE(produced[1].image);

    session->invalidate();
    EXPECT_EQ(decode(frames[0].data, 4), decompression_status::kInvalidSession);
    // The first create uses up this injected failure, so the second one answers for the hidden
    // decoder instead.
    decompression.fail_next_create(-12913);
    EXPECT_EQ(create(frames[0], VideoCodecType::H264), -12913);
    decompression.hide_decoder(VideoCodecType::H264);
    EXPECT_FALSE(decompression.is_hardware_decode_supported(VideoCodecType::H264));
    EXPECT_EQ(create(frames[0], VideoCodecType::H264), decompression_status::kCouldNotFindDecoder);
}

TEST_F(DecompressionTest, HeldOutputsWaitAndAreDiscardedWhenTheSessionEnds) {
    const auto frames = encode_frames(VideoCodecType::H264, 2);
    ASSERT_EQ(frames.size(), 2u);
    ASSERT_EQ(create(frames[0], VideoCodecType::H264), 0);
    decompression.hold_outputs();
    ASSERT_EQ(decode(frames[0].data, 1), 0);
    ASSERT_EQ(decode(frames[1].data, 2), 0);
    EXPECT_EQ(decompression.live_sessions(), 1u);
    // Invalidating before the release is the point of the test: both pictures are still held, and
    // releasing them afterwards must not reach the callback.
    session->invalidate();
    decompression.release_outputs();
    EXPECT_TRUE(outputs.empty());
    EXPECT_EQ(decompression.live_sessions(), 0u);
}

TEST(VideoFormatDescription, TakesTheCodecsParameterSetsInOrder) {
    // The first byte carries the NAL unit type. H.264 keeps it in the low five bits, so 0x67 gives
    // 7 (SPS) and 0x68 gives 8 (PPS). HEVC keeps it in the six bits above the lowest, so 0x40,
    // 0x42 and 0x44 give 32, 33 and 34.
    const std::vector<std::uint8_t> sps{0x67, 1}, pps{0x68, 2}, vps{0x40, 1}, hsps{0x42, 1}, hpps{0x44, 1}, empty;
    using Sets = std::vector<std::span<const std::uint8_t>>;
    const struct {
        const char* name;
        VideoCodecType codec;
        Sets sets;
        // Bytes in a sample's length prefix: 4 and 2 are accepted, 3 is refused.
        std::uint32_t length_size;
        std::int32_t status;
    } cases[] = {
        {"h264", VideoCodecType::H264, {sps, pps}, 4, 0},
        {"hevc", VideoCodecType::HEVC, {vps, hsps, hpps}, 4, 0},
        {"h264 two-byte lengths", VideoCodecType::H264, {sps, pps}, 2, 0},
        {"h264 swapped", VideoCodecType::H264, {pps, sps}, 4, decompression_status::kFormatInvalidParameter},
        {"h264 only SPS", VideoCodecType::H264, {sps}, 4, decompression_status::kFormatInvalidParameter},
        {"hevc without VPS", VideoCodecType::HEVC, {hsps, hpps}, 4, decompression_status::kFormatInvalidParameter},
        {"empty set", VideoCodecType::H264, {sps, empty}, 4, decompression_status::kFormatInvalidParameter},
        {"three-byte lengths", VideoCodecType::H264, {sps, pps}, 3, decompression_status::kFormatInvalidParameter},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so a description from an earlier success cannot pass for the result
        // of a refused one.
        std::shared_ptr<const VideoFormatDescription> description;
        EXPECT_EQ(create_video_format_description(c.codec, c.sets, c.length_size, description), c.status) << c.name;
        EXPECT_EQ(description != nullptr, c.status == 0) << c.name;
    }
}

}  // namespace
}  // namespace lumaris::platform
