/*
 * Runs capture streams over a synthetic list of displays and checks the samples, errors and
 * completions they hand out. A stream reads its display, converts the image and passes samples
 * through the queue given with the output to RecordingOutput, where the test waits for them. With
 * an unpaced capture the test asks for each frame through emit_frame; with a paced one, frames and
 * audio follow the manual timer source as it is advanced. Presentation times therefore come from
 * the manual clock and are exact, while the waits and limits on completions run in real time.
 * Faults are injected per step, before the call they are meant for.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "screen_capture.hpp"
#include "synthetic_display_list.hpp"

namespace lumaris::platform {
namespace {

using namespace std::chrono_literals;

// Keeps what a stream hands it.
class RecordingOutput final : public CaptureStreamOutput, public CaptureStreamDelegate {
public:
    // The sample is copied under the lock, so the test can look at it after this call has
    // returned.
    void did_output_sample(CaptureStream&, const SampleBuffer& sample, StreamOutputType type) override {
        std::lock_guard lock(mutex_);
        samples_.push_back({sample, type});
        changed_.notify_all();
    }
    void did_stop_with_error(CaptureStream&, const CaptureError& error) override {
        std::lock_guard lock(mutex_);
        stop_errors_.push_back(error);
        changed_.notify_all();
    }

    // Returns a copy of everything received so far, which may be more than count. After 10 seconds
    // it returns what there is instead of failing, so a caller has to check the size before
    // indexing.
    std::vector<std::pair<SampleBuffer, StreamOutputType>> wait_for_samples(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return samples_.size() >= count; });
        return samples_;
    }
    // Gives up after 10 seconds with an empty list, in the same way as wait_for_samples.
    std::vector<CaptureError> wait_for_stop() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return !stop_errors_.empty(); });
        return stop_errors_;
    }

private:
    // Guards both lists below, which the stream's callbacks fill while the test waits on them.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<SampleBuffer, StreamOutputType>> samples_;
    std::vector<CaptureError> stop_errors_;
};

// The synthetic display, read at a cost in time on the manual clock, as reading and converting
// a real screen takes time: each read takes the next of the durations given, the last one over.
class SlowDisplayList final : public DisplayList {
public:
    // The list of durations must not be empty: create_image takes its last entry once the others
    // are used up, and size() - 1 would wrap around for an empty list.
    SlowDisplayList(std::shared_ptr<SyntheticDisplayList> display, std::shared_ptr<ManualClock> clock,
                    std::vector<std::chrono::nanoseconds> durations)
        : display_(std::move(display)), clock_(std::move(clock)), durations_(std::move(durations)) {}

    std::vector<std::uint32_t> displays() override { return display_->displays(); }
    std::uint32_t main_display() override { return display_->main_display(); }
    Rect bounds(std::uint32_t id) override { return display_->bounds(id); }
    PixelSize pixel_size(std::uint32_t id) override { return display_->pixel_size(id); }
    std::uint32_t mirrors(std::uint32_t id) override { return display_->mirrors(id); }
    bool is_online(std::uint32_t id) override { return display_->is_online(id); }
    bool is_asleep(std::uint32_t id) override { return display_->is_asleep(id); }
    std::optional<DisplayImage> create_image(std::uint32_t id) override {
        // The time passes before the image is fetched, so whoever looks at the clock after the
        // read sees its cost. With {4, 4, 27, 4} ms the third read takes 27 ms, and the fourth and
        // later ones take 4 ms. Only the clock is moved here; the timer source is not told to run
        // what falls due meanwhile.
        clock_->advance(durations_[std::min(reads_++, durations_.size() - 1)]);
        return display_->create_image(id);
    }

private:
    std::shared_ptr<SyntheticDisplayList> display_;
    std::shared_ptr<ManualClock> clock_;
    std::vector<std::chrono::nanoseconds> durations_;
    std::size_t reads_ = 0;
};

class ScreenCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Display 9 is the main one although it comes second in the list and lies to the right of
        // 7. Display 11 is offline and has to be left out of what capture offers.
        displays->set_displays({{.id = 7, .bounds = {0, 0, 640, 360}, .pixels = {640, 360}},
                                {.id = 9, .bounds = {640, 0, 320, 240}, .pixels = {320, 240}},
                                {.id = 11, .online = false}},
                               9);
    }

    std::shared_ptr<ScreenCapture> make_capture(bool paced) {
        return ScreenCapture::create(displays, dispatch, clock, {.paced = paced});
    }

    // Turns a call that reports through a completion into one that waits for it. Nothing in the
    // result means success; an error is either the one reported or, after the limit, code -1 with
    // "no completion".
    static std::optional<CaptureError> await(const std::function<void(CaptureCompletion)>& call,
                                             std::chrono::milliseconds limit = 5s) {
        // Shared with the completion, so that one arriving after the time limit still finds a
        // promise to fill and not a dead local.
        auto done = std::make_shared<std::promise<std::optional<CaptureError>>>();
        auto future = done->get_future();
        call([done](std::optional<CaptureError> error) { done->set_value(std::move(error)); });
        if (future.wait_for(limit) != std::future_status::ready) return CaptureError{"test", -1, "no completion"};
        return future.get();
    }

    // Gives a running stream of display 9. EXPECT is used because ASSERT cannot leave a function
    // that returns a value, so after a failed start the test goes on with a stream that may not
    // run.
    std::shared_ptr<CaptureStream> started_stream(ScreenCapture& capture, StreamConfiguration configuration) {
        // The same object is the delegate, told when the stream ends, and below the output that
        // receives its frames.
        auto stream = capture.create_stream({9}, configuration, output);
        EXPECT_FALSE(stream->add_output(output, StreamOutputType::Screen, queue));
        EXPECT_FALSE(await([&](CaptureCompletion done) { stream->start(std::move(done)); }));
        return stream;
    }

    // The order of these members matters: the timers are built from the clock, the dispatch from
    // the timers and the queue from the dispatch, and members are initialised from top to bottom.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<ManualTimerSource> timers = std::make_shared<ManualTimerSource>(clock);
    std::shared_ptr<Dispatch> dispatch = std::make_shared<Dispatch>(timers);
    std::shared_ptr<SyntheticDisplayList> displays = std::make_shared<SyntheticDisplayList>();
    std::shared_ptr<SerialQueue> queue = dispatch->make_queue("output");
    std::shared_ptr<RecordingOutput> output = std::make_shared<RecordingOutput>();
};

TEST_F(ScreenCaptureTest, ShareableContentListsTheOnlineDisplays) {
    const auto capture = make_capture(false);
    std::promise<std::expected<ShareableContent, CaptureError>> answer;
    capture->get_shareable_content(false, true, [&](auto content) { answer.set_value(std::move(content)); });
    // Blocks until the answer is there, which also keeps the promise, captured by reference above,
    // alive until it is filled.
    const auto content = answer.get_future().get();
    ASSERT_TRUE(content);
    // Of the three displays set up, the offline one is missing and the other two keep their order.
    ASSERT_EQ(content->displays.size(), 2u);
    EXPECT_EQ(content->displays[0].id, 7u);
    EXPECT_FALSE(content->displays[0].is_main);
    EXPECT_EQ(content->displays[1].id, 9u);
    EXPECT_TRUE(content->displays[1].is_main);
    EXPECT_EQ(content->displays[1].bounds, (Rect{640, 0, 320, 240}));
    EXPECT_EQ(content->displays[1].size.width, 320u);
}

TEST_F(ScreenCaptureTest, AStartedStreamDeliversScaledNv12FramesOfAMovingPicture) {
    const auto capture = make_capture(false);
    const auto stream = started_stream(*capture, {.width = 160, .height = 120});
    // 5 ms in nanoseconds. The presentation time below carries the same number with a timescale of
    // a billion units per second.
    clock->set_ns(5'000'000);
    ASSERT_TRUE(stream->emit_frame());
    // The test does not move the clock between the two frames, so the difference required at the
    // end cannot come from elapsed time.
    ASSERT_TRUE(stream->emit_frame());
    const auto samples = output->wait_for_samples(2);
    ASSERT_EQ(samples.size(), 2u);
    // std::get throws if the sample is not a screen sample, which fails the test.
    const auto& first = std::get<ScreenSample>(samples[0].first);
    const auto& second = std::get<ScreenSample>(samples[1].first);
    EXPECT_EQ(samples[0].second, StreamOutputType::Screen);
    EXPECT_EQ(first.frame_status, frame_status::kComplete);
    EXPECT_EQ(first.presentation_time.value, 5'000'000);
    EXPECT_EQ(first.presentation_time.timescale, 1'000'000'000);
    ASSERT_TRUE(first.image);
    EXPECT_EQ(first.image->pixel_format, kPixelFormatNV12FullRange);
    EXPECT_EQ(first.image->width, 160u);
    ASSERT_EQ(first.image->planes.size(), 2u);
    // Half of the 160 x 120 asked for in each direction, counted in chroma pairs.
    EXPECT_EQ(first.image->planes[1].width, 80u);
    EXPECT_EQ(first.image->planes[1].height, 60u);
    EXPECT_NE(first.image->planes[0].bytes, second.image->planes[0].bytes) << "the picture moves";
}

// Kept in shape, as the system's capture keeps it: the 4:3 display in a 16:9 frame lies in the
// middle, between black bars, where the host's input mapping expects it.
TEST_F(ScreenCaptureTest, AStreamThatPreservesTheAspectRatioFitsTheDisplayBetweenBars) {
    const auto capture = make_capture(false);
    const auto stream = started_stream(*capture, {.width = 320, .height = 180, .preserves_aspect_ratio = true});
    ASSERT_TRUE(stream->emit_frame());
    const auto samples = output->wait_for_samples(1);
    ASSERT_EQ(samples.size(), 1u);
    const auto& image = std::get<ScreenSample>(samples[0].first).image;
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 320u);
    const PixelPlane& luma = image->planes[0];
    // The highest luma value in columns from up to but not including to, over all rows. A result
    // of 0 therefore proves that a whole bar is black.
    const auto brightest = [&](std::uint32_t from, std::uint32_t to) {
        std::uint8_t value = 0;
        for (std::uint32_t y = 0; y < luma.height; ++y) {
            for (std::uint32_t x = from; x < to; ++x) value = std::max(value, luma.bytes[y * luma.bytes_per_row + x]);
        }
        return value;
    };
    // 320 x 240 scaled to 240 x 180: 40 columns of black on either side.
    EXPECT_EQ(brightest(0, 40), 0) << "the left bar";
    EXPECT_EQ(brightest(280, 320), 0) << "the right bar";
    // Four columns are left out at each inner edge, where scaling may mix the picture with the
    // bar. One sample of at least 48 is enough.
    EXPECT_GE(brightest(44, 276), 0x30) << "the display's grey";
}

TEST_F(ScreenCaptureTest, PacedStreamsDeliverFramesAndAudioAsTimePasses) {
    const auto capture = make_capture(true);
    auto stream = capture->create_stream({9}, {.minimum_frame_interval = 10ms, .captures_audio = true}, output);
    ASSERT_FALSE(stream->add_output(output, StreamOutputType::Screen, queue));
    ASSERT_FALSE(stream->add_output(output, StreamOutputType::Audio, queue));
    ASSERT_FALSE(await([&](CaptureCompletion done) { stream->start(std::move(done)); }));
    // At 10 ms per frame, deadlines fall at 10, 20, 30 and 40 ms, which makes four frames. Two
    // audio blocks in the same time are 20 ms each, and with the four frames they make the six
    // samples awaited.
    timers->advance(40ms);
    const auto samples = output->wait_for_samples(6);
    std::size_t frames = 0;
    std::size_t audio = 0;
    for (const auto& [sample, type] : samples) {
        if (type == StreamOutputType::Screen) ++frames;
        if (type != StreamOutputType::Audio) continue;
        ++audio;
        const auto& block = std::get<AudioSample>(sample);
        EXPECT_EQ(block.frame_count, 960u);
        ASSERT_EQ(block.buffers.size(), 2u);
        // The size is in bytes: 960 floats in each of the two buffers.
        EXPECT_EQ(block.buffers[0].size(), 960 * sizeof(float));
    }
    EXPECT_EQ(frames, 4u);
    EXPECT_EQ(audio, 2u);
    ASSERT_FALSE(await([&](CaptureCompletion done) { stream->stop(std::move(done)); }));
    EXPECT_FALSE(stream->running());
}

// Every 10 ms, however long reading the screen takes: the third read takes 27 ms, so its frame
// is late, the deadline at 40 ms is skipped, the ones at 50 and 60 ms are met late and at once,
// and from 70 ms on the frames keep the cadence they started with.
TEST_F(ScreenCaptureTest, PacedFramesKeepTheirCadenceWhateverReadingTheScreenCosts) {
    // The reads end at 14, 24 and 57 ms for the deadlines at 10, 20 and 30. The one at 50 is
    // served from 57 to 61 and the one at 60 from 61 to 65. After that, 70, 80 and 90 give 74, 84
    // and 94.
    const auto slow =
        std::make_shared<SlowDisplayList>(displays, clock, std::vector<std::chrono::nanoseconds>{4ms, 4ms, 27ms, 4ms});
    // Created directly, because make_capture would use the fixture's displays, which cost no time
    // to read.
    const auto capture = ScreenCapture::create(slow, dispatch, clock, {.paced = true});
    auto stream = capture->create_stream({9}, {.minimum_frame_interval = 10ms}, output);
    ASSERT_FALSE(stream->add_output(output, StreamOutputType::Screen, queue));
    ASSERT_FALSE(await([&](CaptureCompletion done) { stream->start(std::move(done)); }));
    // Just past the last expected frame at 94 ms and short of the next deadline at 100, so exactly
    // eight frames are due.
    timers->advance(95ms);

    std::vector<std::int64_t> captured_ms;
    for (const auto& [sample, type] : output->wait_for_samples(8)) {
        // The frame is stamped when its read has finished, not when it was due: the first deadline
        // is at 10 ms and its stamp is 14.
        captured_ms.push_back(std::get<ScreenSample>(sample).presentation_time.value / 1'000'000);
    }
    EXPECT_EQ(captured_ms, (std::vector<std::int64_t>{14, 24, 57, 61, 65, 74, 84, 94}));
}

TEST_F(ScreenCaptureTest, FaultsShapeTheNextCompletionOfTheirStep) {
    const auto capture = make_capture(false);
    const auto stream = capture->create_stream({9}, {}, output);

    // A fault has to be injected before the call it is meant for. It is used up by that call, so
    // the next start is free to succeed.
    capture->inject(CaptureStep::StartStream, CaptureFault::fail({kStreamErrorDomain, -3805, "broken"}));
    const auto failed = await([&](CaptureCompletion done) { stream->start(std::move(done)); });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code, -3805);
    EXPECT_FALSE(stream->running());

    // The delay runs on the manual timer source, so only advancing the timers can end it, however
    // much real time goes by.
    capture->inject(CaptureStep::StartStream, CaptureFault::delay(200ms));
    std::promise<std::optional<CaptureError>> delayed;
    stream->start([&](auto error) { delayed.set_value(error); });
    auto delayed_result = delayed.get_future();
    // Waits until the delayed completion is on the timer source. If time were advanced before
    // that, the 200 ms would start counting too late and the completion would not come.
    ASSERT_TRUE(timers->wait_for_pending(1));
    EXPECT_EQ(delayed_result.wait_for(20ms), std::future_status::timeout);
    timers->advance(200ms);
    ASSERT_EQ(delayed_result.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(delayed_result.get());
    EXPECT_TRUE(stream->running());

    // A hung completion depends on no timer; it is held back until release_hung lets it go.
    capture->inject(CaptureStep::StopStream, CaptureFault::hang());
    std::promise<std::optional<CaptureError>> hung;
    stream->stop([&](auto error) { hung.set_value(error); });
    auto hung_result = hung.get_future();
    EXPECT_EQ(hung_result.wait_for(20ms), std::future_status::timeout);
    capture->release_hung();
    ASSERT_EQ(hung_result.wait_for(5s), std::future_status::ready);

    capture->inject(CaptureStep::AddAudioOutput, CaptureFault::fail({kStreamErrorDomain, -3801, "no audio"}));
    // Adding an output reports its error as the return value and not through a completion, and a
    // refused output is not registered.
    EXPECT_TRUE(stream->add_output(output, StreamOutputType::Audio, queue));
    EXPECT_FALSE(stream->has_output(StreamOutputType::Audio));
    // The start that failed counts as a call just like the delayed one.
    EXPECT_EQ(capture->calls(CaptureStep::StartStream), 2u);
}

TEST_F(ScreenCaptureTest, AStreamTheSystemEndsTellsItsDelegate) {
    const auto capture = make_capture(false);
    const auto stream = started_stream(*capture, {});
    // Ends the stream from the system's side. The error reaches the delegate, and after that the
    // stream neither runs nor emits frames.
    stream->fail({kStreamErrorDomain, -3811, "connection interrupted"});
    const auto errors = output->wait_for_stop();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, -3811);
    EXPECT_FALSE(stream->running());
    EXPECT_FALSE(stream->emit_frame());
}

TEST_F(ScreenCaptureTest, ADisplayThatGoesAwayEndsItsStreamWithAnError) {
    const auto capture = make_capture(false);
    const auto stream = started_stream(*capture, {});
    // Shows that the stream worked while its display was there, so the failure below is due to the
    // display's removal.
    ASSERT_TRUE(stream->emit_frame());
    displays->set_displays({{.id = 7, .bounds = {0, 0, 640, 360}, .pixels = {640, 360}}}, 7);

    // The loss is noticed when a frame is attempted: that attempt fails, the stream stops, and the
    // reason goes to the delegate.
    EXPECT_FALSE(stream->emit_frame());
    const auto errors = output->wait_for_stop();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, kStreamErrorNoCaptureSource);
    EXPECT_EQ(errors[0].description, "The display being captured is no longer available");
    EXPECT_FALSE(stream->running());
}

TEST_F(ScreenCaptureTest, ADisplayThatCannotBeReadForAMomentKeepsItsStream) {
    const auto capture = make_capture(false);
    const auto stream = started_stream(*capture, {});
    // Display 9 stays in the list and only its image is missing. That costs the frame but not the
    // stream, unlike a display that has left the list.
    displays->set_image(9, std::nullopt);
    EXPECT_FALSE(stream->emit_frame());
    EXPECT_TRUE(stream->running()) << "the display is still there";
}

}  // namespace
}  // namespace lumaris::platform
