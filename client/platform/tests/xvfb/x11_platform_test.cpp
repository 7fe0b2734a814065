/*
 * Exercises the X11 services against a running X server: display queries, capture, keymap changes,
 * the screen saver and system audio. A test takes the services or a connection from the fixture,
 * often acts through a second connection as another client would, and checks what results. What
 * arrives on other threads comes back through promises or through Collector, which waits with a
 * time limit. Environment variables are part of the input, so the tests that depend on them set
 * PULSE_SERVER or DISPLAY before they make the services or run the platform check.
 */
#include <gtest/gtest.h>

#include <pulse/error.h>
#include <pulse/simple.h>
#include <xcb/screensaver.h>
#include <xcb/xtest.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <numbers>
#include <thread>

#include "platform_services.hpp"
#include "pulse_server.hpp"
#include "scoped_variable.hpp"
#include "xcb_connection.hpp"
#include "xcb_event_poster.hpp"
#include "xcb_keyboard_mapping.hpp"
#include "xvfb_server.hpp"

namespace lumaris::platform {
namespace {

using namespace std::chrono_literals;

// Keeps what a stream hands it.
class Collector final : public CaptureStreamOutput {
public:
    void did_output_sample(CaptureStream&, const SampleBuffer& sample, StreamOutputType) override {
        std::lock_guard lock(mutex_);
        samples_.push_back(sample);
        changed_.notify_all();
    }

    // The first sample that `accept` takes, within ten seconds.
    template <typename Accept>
    std::optional<SampleBuffer> wait_for(Accept accept) {
        std::unique_lock lock(mutex_);
        std::optional<SampleBuffer> found;
        // Each wake scans all the kept samples again, so one that came before the call counts too.
        // If several match in one scan, the last of them is returned. `accept` runs under the
        // mutex and must not call back into the collector.
        changed_.wait_for(lock, 10s, [&] {
            for (const auto& sample : samples_) {
                if (accept(sample)) found = sample;
            }
            return found.has_value();
        });
        return found;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SampleBuffer> samples_;
};

// Each test gets its own X server and the platform's X11 services on it.
class X11PlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a fatal failure in SetUp keeps the test body from running, so the bodies can
        // rely on display_ naming a live server.
        if (!testing::XvfbServer::find_program("Xvfb")) GTEST_SKIP() << "Xvfb is needed";
        const auto started = testing::XvfbServer::start(server_);
        ASSERT_TRUE(started) << "Xvfb did not come up";
        display_ = *started;
    }

    PlatformServices services() {
        auto made = make_x11_platform(display_.c_str());
        // ASSERT macros work only in functions that return void; the exception ends the test as a
        // failure instead.
        if (!made) throw std::runtime_error("no XTEST on " + display_);
        return std::move(*made);
    }

    std::shared_ptr<XcbConnection> other_client() const { return XcbConnection::open(display_.c_str()); }

    // One frame of the whole screen in BGRA, read on demand.
    std::optional<PixelBuffer> frame(const PlatformServices& platform, bool shows_cursor) {
        // With pacing off, the one frame wanted comes from the emit_frame call below.
        auto capture = ScreenCapture::create(platform.displays, platform.dispatch, platform.clock, {.paced = false});
        const auto collector = std::make_shared<Collector>();
        const auto stream =
            capture->create_stream({0}, {.pixel_format = kPixelFormatBGRA, .shows_cursor = shows_cursor}, {});
        // add_output returns an error when it fails and an empty optional when it succeeds, so a
        // true value here means there will be no frame.
        if (stream->add_output(collector, StreamOutputType::Screen, platform.dispatch->make_queue("test"))) return {};
        std::promise<std::optional<CaptureError>> started;
        stream->start([&](std::optional<CaptureError> error) { started.set_value(error); });
        // get() waits for the start callback, which refers to the local promise, so the callback
        // has run before this function can return. The frame is asked for only once the stream has
        // started without error.
        if (started.get_future().get() || !stream->emit_frame()) return std::nullopt;
        const auto sample = collector->wait_for([](const SampleBuffer&) { return true; });
        if (!sample) return std::nullopt;
        return *std::get<ScreenSample>(*sample).image;
    }

    testing::XvfbServer server_;
    std::string display_;
};

TEST_F(X11PlatformTest, AStalledServerFailsEachCallWithinItsBound) {
    const auto platform = services();
    // Asked while the server still answers; after the freeze this call would itself meet the
    // stalled server.
    const auto main = platform.displays->main_display();
    ASSERT_EQ(platform.displays->pixel_size(main).width, unsigned(testing::XvfbServer::kWidth));
    server_.freeze();
    // The calls run on another thread so that this one can put a limit on them and thaw the server
    // even if they hang.
    auto stalled = std::async(std::launch::async, [&] {
        return std::pair{platform.displays->displays(), platform.displays->pixel_size(main).width};
    });
    const bool answered = stalled.wait_for(30s) == std::future_status::ready;
    // Must come before the assertion. A failed ASSERT returns at once, and the destructor of a
    // std::async future waits for its thread, which could then hang on a server that nobody thaws.
    server_.thaw();
    ASSERT_TRUE(answered) << "the calls waited for the stalled server";
    const auto [displays, width] = stalled.get();
    EXPECT_TRUE(displays.empty());
    EXPECT_EQ(width, 0u);
    EXPECT_EQ(platform.displays->pixel_size(main).width, unsigned(testing::XvfbServer::kWidth))
        << "the server answers again once it runs";
}

TEST_F(X11PlatformTest, ThePointerIsDrawnIntoFramesWhenAsked) {
    const auto platform = services();
    const auto pointer = other_client();
    // The 0 after the event type makes the position absolute. The sync that follows makes sure the
    // server has moved the pointer before the first frame is taken.
    xcb_test_fake_input(pointer->get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, pointer->root(), 200, 150, 0);
    ASSERT_TRUE(pointer->sync());

    const auto with = frame(platform, true);
    const auto without = frame(platform, false);
    ASSERT_TRUE(with && without);
    const auto& drawn = with->planes[0];
    const auto& plain = without->planes[0];
    std::size_t changed_near = 0;
    std::size_t changed_far = 0;
    for (std::uint32_t y = 0; y < drawn.height; ++y) {
        for (std::uint32_t x = 0; x < drawn.width; ++x) {
            // Rows are stepped by bytes_per_row, which may be larger than width * 4.
            const auto at = std::size_t{y} * drawn.bytes_per_row + std::size_t{x} * 4;
            // Compares blue, green and red only; a difference in the fourth byte alone does not
            // count as a changed pixel.
            if (std::memcmp(&drawn.bytes[at], &plain.bytes[at], 3) == 0) continue;
            // Covers x from 137 to 263 and y from 87 to 213. The casts to int matter: in unsigned
            // arithmetic x - 200 would wrap for each column left of the pointer.
            const bool near = std::abs(int(x) - 200) < 64 && std::abs(int(y) - 150) < 64;
            ++(near ? changed_near : changed_far);
        }
    }
    EXPECT_GT(changed_near, 20u) << "the pointer's pixels around its hot spot";
    EXPECT_EQ(changed_far, 0u);
}

TEST_F(X11PlatformTest, CharactersBoundForTextAreGivenBackAfterTheDelay) {
    const auto connection = XcbConnection::open(display_.c_str());
    ASSERT_TRUE(connection);
    // Time moves only through advance, so the restore delay is tested to the millisecond without
    // sleeping.
    const auto clock = std::make_shared<ManualClock>();
    const auto timers = std::make_shared<ManualTimerSource>(clock);
    const auto poster = std::make_shared<XcbEventPoster>(connection, timers);
    // Fetches the mapping afresh over a new connection each time, so it shows what another client
    // would read from the server at that moment.
    const auto bound = [&](Keysym keysym) { return XcbKeyboardMapping::fetch(*other_client())->find(keysym); };
    const auto spare_before = XcbKeyboardMapping::fetch(*connection)->unused_keycodes();

    InputEvent text{.type = EventType::KeyDown, .text = u"\u00e9\u20ac"};
    poster->post(text);
    // The keysym of a Latin-1 character is its code point, hence 0xe9 for é. Other characters can
    // be written as 0x01000000 plus the code point, so U+20AC becomes 0x010020ac.
    EXPECT_TRUE(bound(0xe9)) << "bound while the focused client may still read it";
    EXPECT_TRUE(bound(0x010020ac));
    timers->advance(XcbEventPoster::kKeymapRestoreDelay - 1ms);
    poster->post(InputEvent{.type = EventType::KeyDown, .text = u"\u00e9"});
    // With a delay of D, the second text was posted at D - 1 ms and this step reaches 2D - 2 ms.
    // The first text's delay is long over, while the second's has 1 ms left.
    timers->advance(XcbEventPoster::kKeymapRestoreDelay - 1ms);
    EXPECT_TRUE(bound(0xe9)) << "a later text keeps the keys bound for its own delay";

    // Reaches 2D - 1 ms, the end of the second text's delay. Both characters must go, and the
    // spare keycodes must be the same as at the start.
    timers->advance(1ms);
    EXPECT_FALSE(bound(0xe9));
    EXPECT_FALSE(bound(0x010020ac));
    EXPECT_EQ(XcbKeyboardMapping::fetch(*connection)->unused_keycodes(), spare_before);
}

TEST_F(X11PlatformTest, TheScreenSaverPutsTheDisplayToSleepAndADisplayAssertionWakesIt) {
    const auto platform = services();
    const auto main = platform.displays->main_display();
    EXPECT_FALSE(platform.displays->is_asleep(main));
    const auto other = other_client();
    // Sent from another client, so the services have to learn of the sleep from the server and not
    // from a call of their own.
    xcb_force_screen_saver(other->get(), XCB_SCREEN_SAVER_ACTIVE);
    ASSERT_TRUE(other->sync());
    EXPECT_TRUE(platform.displays->is_asleep(main));

    std::uint32_t id = 0;
    ASSERT_EQ(platform.power->create_assertion(AssertionKind::PreventUserIdleDisplaySleep, kAssertionLevelOn,
                                               "Lumaris Remote active session", id),
              kPowerSuccess);
    // Checked while the assertion is still held, since creating it is what must wake the display.
    EXPECT_FALSE(platform.displays->is_asleep(main));
    EXPECT_EQ(platform.power->release_assertion(id), kPowerSuccess);
}

// A second of a 1 kHz tone, played into the test server's default output.
void play_tone(const std::string& server) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48'000, 2};
    int error = 0;
    pa_simple* player =
        pa_simple_new(server.c_str(), "test", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr, nullptr, &error);
    ASSERT_NE(player, nullptr) << pa_strerror(error);
    std::vector<float> tone(48'000 * 2);
    // The buffer interleaves two channels, so 96,000 floats make 48,000 frames. At 1 kHz one
    // period takes 48 frames, and both channels get the same value.
    for (std::size_t frame = 0; frame < tone.size() / 2; ++frame) {
        tone[2 * frame] = tone[2 * frame + 1] = 0.5f * std::sin(2 * std::numbers::pi * 1000 * frame / 48'000.0);
    }
    EXPECT_EQ(pa_simple_write(player, tone.data(), tone.size() * sizeof(float), &error), 0);
    // Waits until the server has played what was written; freeing the stream straight away could
    // cut the tone short.
    pa_simple_drain(player, &error);
    pa_simple_free(player);
}

// Accepts an audio sample whose first buffer has a value beyond 0.25, half the tone's peak of 0.5.
// Silence and screen samples are turned down, so waiting with it skips what the stream delivers
// before the tone begins.
bool loud(const SampleBuffer& sample) {
    const auto* audio = std::get_if<AudioSample>(&sample);
    if (audio == nullptr || audio->buffers.empty() || audio->fill_status != kAudioBufferListStatusOk) return false;
    const auto& bytes = audio->buffers[0];
    for (std::size_t at = 0; at + sizeof(float) <= bytes.size(); at += sizeof(float)) {
        float value = 0;
        std::memcpy(&value, &bytes[at], sizeof(value));
        if (std::abs(value) > 0.25f) return true;
    }
    return false;
}

// Linux lists a process's threads under /proc/self/task, each with its name in comm. The kernel
// keeps at most 15 characters of a name, so a longer argument would match nothing.
int threads_named(const std::string& name) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++count;
    }
    return count;
}

TEST_F(X11PlatformTest, StreamsCarryWhatTheDefaultOutputPlays) {
    testing::PulseServer pulse;
    const auto server = testing::PulseServer::start(pulse);
    if (!server) GTEST_SKIP() << "pulseaudio is needed";
    // Made after the sound server has started, so that PULSE_SERVER already names it.
    const auto platform = services();
    const auto collector = std::make_shared<Collector>();
    const auto stream = platform.screen_capture->create_stream({0}, {.captures_audio = true}, {});
    ASSERT_FALSE(stream->add_output(collector, StreamOutputType::Audio, platform.dispatch->make_queue("audio")));
    std::promise<std::optional<CaptureError>> started;
    stream->start([&](std::optional<CaptureError> error) { started.set_value(error); });
    ASSERT_FALSE(started.get_future().get());

    std::thread player([&] { play_tone(*server); });
    const auto heard = collector->wait_for(loud);
    // Joined before the assertions that follow, because destroying a thread that is still joinable
    // ends the program. It also matters for the thread count: pa_simple runs a loop thread of its
    // own, which is gone once play_tone has freed the player.
    player.join();
    std::promise<void> stopped;
    stream->stop([&](auto) { stopped.set_value(); });
    ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(heard) << "the tone reached the stream";
    const auto& format = *std::get<AudioSample>(*heard).format;
    EXPECT_EQ(format.sample_rate, 48'000);
    EXPECT_EQ(format.channels, 2u);
    // The capture's audio loop ends with the stream; no thread of its name stays behind.
    EXPECT_EQ(threads_named("threaded-ml"), 0);
}

TEST_F(X11PlatformTest, WithoutAnAudioServerTheAudioOutputIsRefused) {
    // Set before the services are made and kept until the test ends, so the reason and the refusal
    // below come from the same missing server.
    const testing::ScopedVariable nowhere("PULSE_SERVER", "unix:/nonexistent/lumaris/native");
    const auto platform = services();
    const auto reason = platform.system_audio->unavailable_reason();
    const auto stream = platform.screen_capture->create_stream({0}, {.captures_audio = true}, {});
    const auto refused = stream->add_output(std::make_shared<Collector>(), StreamOutputType::Audio,
                                            platform.dispatch->make_queue("audio"));
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->starts_with("System audio is unavailable: ")) << *reason;
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->description, *reason);
}

// What the host would stand on, as the settings page shows it: each display and sound server case
// says what is used or why it is missing, as the platform it describes would.
TEST_F(X11PlatformTest, TheDefaultPlatformCheckTellsWhatTheHostWouldUse) {
    // A null value removes the variable, so a setting inherited from the shell cannot turn the
    // cases below into synthetic ones.
    const testing::ScopedVariable real(kSyntheticDisplayVariable, nullptr);
    // No server takes a display number this high.
    const std::string unusedDisplay = ":65123";
    // A null display removes DISPLAY and "" sets it to an empty string; both must be reported as
    // not set.
    const struct {
        const char* name;
        const char* display;
        std::string expected;
        bool available;
    } displays[] = {
        {"unset", nullptr, "Screen capture and input injection are unavailable: no X display (DISPLAY is not set)",
         false},
        {"empty", "", "Screen capture and input injection are unavailable: no X display (DISPLAY is not set)", false},
        {"nobody there", unusedDisplay.c_str(),
         "Screen capture and input injection are unavailable: the X display " + unusedDisplay +
             " cannot be opened with XTEST",
         false},
        {"this test's", display_.c_str(), "The X display " + display_ + ", with XTEST for input", true},
    };
    const testing::ScopedVariable noSound("PULSE_SERVER", "unix:/nonexistent/lumaris/native");
    for (const auto& c : displays) {
        SCOPED_TRACE(c.name);
        // Lives for one pass of the loop, so DISPLAY has its old value back before the next case.
        const testing::ScopedVariable naming("DISPLAY", c.display);
        const PlatformCheck check = check_default_platform();
        // Fatal, because the next line reads the value or the error according to c.available, and
        // only the one that is present may be read.
        ASSERT_EQ(check.display.has_value(), c.available);
        EXPECT_EQ(c.available ? *check.display : check.display.error(), c.expected);
        ASSERT_FALSE(check.sound);
        EXPECT_TRUE(check.sound.error().starts_with("System audio is unavailable: no PulseAudio server: "))
            << check.sound.error();
    }

    // Its start sets PULSE_SERVER over the value from noSound. The objects are destroyed in
    // reverse order, so each puts back what it found.
    testing::PulseServer sound;
    const auto address = testing::PulseServer::start(sound);
    if (!address) GTEST_SKIP() << "pulseaudio is needed";
    // value_or turns a missing value into an empty string, so a failure shows up as a plain
    // mismatch.
    EXPECT_EQ(check_default_platform().sound.value_or(""), "The PulseAudio server at " + *address);

    // The sound server is still running and named here, so the error below shows that the
    // synthetic display takes precedence over it.
    const testing::ScopedVariable synthetic(kSyntheticDisplayVariable, "1");
    const PlatformCheck test = check_default_platform();
    EXPECT_EQ(test.display.value_or(""), "A synthetic test display: nothing reaches this desktop");
    ASSERT_FALSE(test.sound);
    EXPECT_EQ(test.sound.error(), "The synthetic test display records no sound");
}

}  // namespace
}  // namespace lumaris::platform
