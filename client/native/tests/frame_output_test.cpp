/*
 * Feeds hand-made frames to a FrameOutput and checks its public counters after each step. Frames
 * enter through offer(), which gets the byte budget on each call, and leave through take(), which
 * gets the current time from the caller, so ages are exact and no test sleeps. The shared theme is
 * the unbroken run: a gap, a full queue, an oversized frame or a stale head empties the queue, and
 * nothing is queued again until a key frame arrives. Each such wait is one episode, visible as one
 * step of idr_serial.
 */
#include "gamestream_video_receiver/frame_output.hpp"

#include <gtest/gtest.h>

namespace lumaris::native {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

const TimePoint kStart = TimePoint(1h);

// The length must be at least 1, because the low byte of the index is written to the first byte as
// a tag. The rest of the buffer is zeroed by make_unique.
AssembledFrame frame(std::uint32_t index, bool keyframe, std::size_t length = 10, TimePoint at = kStart) {
    AssembledFrame assembled{.assembled_at = at,
                             .bytes = std::make_unique<std::uint8_t[]>(length),
                             .length = length,
                             .frame_index = index,
                             .packet_count = 1,
                             .keyframe = keyframe};
    assembled.bytes[0] = static_cast<std::uint8_t>(index);
    return assembled;
}

// One MiB is far above the 10 or 20 bytes of the frames offered with it, so the budget plays no
// part in those cases.
constexpr std::size_t kBudget = 1u << 20;

TEST(FrameOutput, ReleasesOnlyAnUnbrokenRunFromAKeyFrame) {
    FrameOutput output;
    EXPECT_TRUE(output.stats.awaiting_keyframe);
    output.offer(frame(4, false), kBudget);  // nothing to continue yet
    output.offer(frame(5, false), kBudget);
    EXPECT_EQ(output.stats.dropped_frames, 2u);
    EXPECT_EQ(output.stats.idr_serial, 1u);  // one episode however many frames it drops

    output.offer(frame(10, true), kBudget);
    output.offer(frame(11, false, 20), kBudget);
    EXPECT_FALSE(output.stats.awaiting_keyframe);
    EXPECT_EQ(output.stats.queued_frames, 2u);
    EXPECT_EQ(output.stats.queued_bytes, 30u);
    EXPECT_EQ(output.stats.last_frame_index, 11);
    EXPECT_EQ(output.stats.last_keyframe_index, 10);

    // 13 does not follow 11: it is dropped and the queue flushed with it.
    output.offer(frame(13, false), kBudget);
    // The two refused at the start, the queued 10 and 11, and 13 itself: 2 + 2 + 1.
    EXPECT_EQ(output.stats.dropped_frames, 5u);
    EXPECT_EQ(output.stats.queued_frames, 0u);
    EXPECT_EQ(output.stats.queued_bytes, 0u);
    EXPECT_TRUE(output.stats.awaiting_keyframe);
    EXPECT_EQ(output.stats.idr_serial, 2u);
    // Dropped frames count as received too: 4, 5, 10, 11 and 13.
    EXPECT_EQ(output.stats.frames_received, 5u);
    EXPECT_EQ(output.stats.last_frame_index, 13);
    EXPECT_FALSE(output.take(kStart).has_value());

    // The next key frame starts a new run; the episode ended with it.
    output.offer(frame(20, true), kBudget);
    ASSERT_EQ(output.take(kStart)->frame_index, 20u);
    // Key frame 20 ended the second episode, so this call opens a third one. Within a running
    // episode the serial would stay as it is.
    output.recover();
    EXPECT_EQ(output.stats.idr_serial, 3u);
}

TEST(FrameOutput, AKeyFrameFlushesTheQueueAndIsQueuedAlone) {
    FrameOutput output;
    output.offer(frame(1, true), kBudget);
    output.offer(frame(2, false), kBudget);
    output.offer(frame(7, true), kBudget);
    // Frames 1 and 2 are discarded although they were in order. The gap before 7 starts no
    // episode, since a key frame needs no predecessor.
    EXPECT_EQ(output.stats.dropped_frames, 2u);
    EXPECT_EQ(output.stats.queued_frames, 1u);
    EXPECT_EQ(output.stats.idr_serial, 0u);
    const auto taken = output.take(kStart);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->frame_index, 7u);
    EXPECT_EQ(taken->bytes[0], 7);
}

TEST(FrameOutput, FrameIndicesWrapAround) {
    FrameOutput output;
    output.offer(frame(0xffffffff, true), kBudget);
    // The successor of 0xffffffff in 32-bit arithmetic is 0, so this delta frame continues the
    // run.
    output.offer(frame(0, false), kBudget);
    EXPECT_EQ(output.stats.queued_frames, 2u);
    EXPECT_EQ(output.stats.dropped_frames, 0u);
}

TEST(FrameOutput, AFullQueueOrAnExceededBudgetDropsTheFrameAndFlushes) {
    FrameOutput output;
    output.offer(frame(0, true), kBudget);
    for (std::uint32_t i = 1; i < FrameOutput::kMaxQueuedFrames; ++i) output.offer(frame(i, false), kBudget);
    // The key frame plus 47 delta frames. The literal also pins the value of kMaxQueuedFrames.
    EXPECT_EQ(output.stats.queued_frames, 48u);
    output.offer(frame(48, false), kBudget);
    // The 48 queued frames and the refused one.
    EXPECT_EQ(output.stats.dropped_frames, 49u);
    EXPECT_EQ(output.stats.queued_frames, 0u);
    EXPECT_EQ(output.stats.idr_serial, 1u);

    output.offer(frame(60, true, 100), 250);
    output.offer(frame(61, false, 100), 250);
    output.offer(frame(62, false, 100), 250);  // 300 bytes would be queued
    EXPECT_EQ(output.stats.dropped_frames, 52u);
    EXPECT_TRUE(output.stats.awaiting_keyframe);

    // SIZE_MAX rules out the budget as the cause, which leaves the limit on a single frame. Being
    // a key frame does not exempt it.
    output.offer(frame(70, true, FrameOutput::kMaxFrameBytes + 1), SIZE_MAX);
    EXPECT_EQ(output.stats.dropped_frames, 53u);
    EXPECT_EQ(output.stats.queued_bytes, 0u);
}

TEST(FrameOutput, AStaleHeadIsFlushedInsteadOfTaken) {
    FrameOutput output;
    output.offer(frame(1, true, 10, kStart), kBudget);
    output.offer(frame(2, false, 10, kStart + 100ms), kBudget);
    output.offer(frame(3, false, 10, kStart + 200ms), kBudget);
    ASSERT_TRUE(output.take(kStart + 500ms).has_value());  // exactly 500 ms is not stale yet
    // Frame 2 is now the head. It was assembled at 100 ms, so at 600 ms it is exactly 500 ms old
    // and stays.
    output.recover_if_stale(kStart + 600ms);
    EXPECT_EQ(output.stats.queued_frames, 2u);

    // One millisecond later the head is stale. Frame 3 is only 401 ms old but goes as well,
    // because it continues the run that was just broken.
    EXPECT_FALSE(output.take(kStart + 601ms).has_value());
    EXPECT_EQ(output.stats.dropped_frames, 2u);
    EXPECT_EQ(output.stats.queued_frames, 0u);
    EXPECT_EQ(output.stats.queued_bytes, 0u);
    EXPECT_TRUE(output.stats.awaiting_keyframe);
    EXPECT_EQ(output.stats.idr_serial, 1u);
}

TEST(FrameOutput, CloseEmptiesTheQueueWithoutCounting) {
    FrameOutput output;
    output.offer(frame(1, true), kBudget);
    output.offer(frame(2, false), kBudget);
    // Both queued frames are discarded, yet dropped_frames stays 0: closing is not a loss.
    output.close();
    EXPECT_TRUE(output.stats.stopped);
    EXPECT_EQ(output.stats.dropped_frames, 0u);
    EXPECT_EQ(output.stats.queued_frames, 0u);
    EXPECT_EQ(output.stats.queued_bytes, 0u);
    EXPECT_FALSE(output.take(kStart).has_value());
}

}  // namespace
}  // namespace lumaris::native
