/*
 * Runs the native input, permission and capture interfaces against a real X server without a
 * screen and checks the effect from the outside. Injected input goes through the installed
 * platform to the server, and is then observed by other clients: xdotool for the pointer, a
 * focused window for clicks and text, a key reader for keysyms and modifier state. Capture goes
 * the other way, with the window's known background colour as the expected pixel. Setup has to
 * follow the order server, platform, window, since each step connects to the one before or relies
 * on it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <ranges>
#include <regex>
#include <string>
#include <vector>

#include "key_press_reader.hpp"
#include "lumaris_native_capture.h"
#include "lumaris_native_core.h"
#include "lumaris_native_input.h"
#include "lumaris_native_permissions.h"
#include "macos/platform_access.hpp"
#include "macos/quartz_input.hpp"
#include "platform_services.hpp"
#include "x_test_window.hpp"
#include "xcb_shm_image_reader.hpp"
#include "xvfb_server.hpp"

namespace lumaris::native {
namespace {

using lumaris::testing::XvfbServer;

// Each test gets its own X server, the library's platform on it, and a focused window.
class InjectionUnderXvfbTest : public ::testing::Test {
protected:
    // A missing program skips the test, whereas a server that does not start fails it. GoogleTest
    // does not run the test body after a skip or a fatal failure here, so the bodies can rely on
    // `window_` being set.
    void SetUp() override {
        if (!XvfbServer::find_program("Xvfb") || !XvfbServer::find_program("xdotool")) {
            GTEST_SKIP() << "Xvfb and xdotool are needed";
        }
        const auto started = XvfbServer::start(server_);
        ASSERT_TRUE(started) << "Xvfb did not come up";
        display_ = *started;
        auto services = platform::make_x11_platform(display_.c_str());
        ASSERT_TRUE(services) << "no XTEST on " << display_;
        macos::install_platform(std::move(*services));
        window_ = std::make_unique<testing::XTestWindow>(display_);
        ASSERT_TRUE(window_->ready());
        lumaris_set_capture_display(0);
    }

    // The X11 facilities talk to this test's server: they go while it still answers, since a
    // request to a server that is gone ends the process with SIGPIPE.
    void TearDown() override { macos::install_platform(platform::make_synthetic_platform()); }

    // Where the server says the pointer is, asked by another client.
    std::optional<std::pair<int, int>> pointer_location() const {
        // A separate process asks the server, so the answer does not depend on what the injector
        // believes about the pointer. A failed command, empty output or an unexpected format gives
        // nullopt, which equals no expected position and so fails the comparison.
        const auto command = "DISPLAY=" + display_ + " xdotool getmouselocation 2>/dev/null";
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
        if (!pipe) return std::nullopt;
        char line[256] = {};
        if (std::fgets(line, sizeof(line), pipe.get()) == nullptr) return std::nullopt;
        std::cmatch match;
        if (!std::regex_search(line, match, std::regex(R"(x:(-?\d+) y:(-?\d+))"))) return std::nullopt;
        return std::pair{std::stoi(match[1]), std::stoi(match[2])};
    }

    // The length counts UTF-8 bytes, not characters. A failed ASSERT in this helper returns from
    // the helper alone, and the calling test goes on.
    static void type(const std::string& utf8) {
        ASSERT_EQ(lumaris_inject_text(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size()), 0);
    }

    // Members are destroyed in reverse order, so the window closes its connection before the
    // server goes away.
    XvfbServer server_;
    std::string display_;
    std::unique_ptr<testing::XTestWindow> window_;
};

TEST_F(InjectionUnderXvfbTest, AScaledMoveAndAClickLandWhereTheServerSays) {
    // (960, 540) of a 1920 x 1080 frame is the middle of the 1280 x 800 screen.
    lumaris_inject_mouse_move_scaled(960, 540, 1920, 1080);
    EXPECT_EQ(pointer_location(), (std::pair{640, 400}));

    // Button 0 arrives as X button 1 (left) and button 1 as X button 3 (right); X keeps 2 for the
    // middle one.
    lumaris_inject_mouse_button(0, 1);
    lumaris_inject_mouse_button(0, 0);
    const auto click = window_->next_click();
    ASSERT_TRUE(click);
    EXPECT_EQ(click->button, 1);
    EXPECT_EQ(click->x, 640);
    EXPECT_EQ(click->y, 400);

    // A last argument of 0 makes the move relative: 640 - 40 = 600 and 400 + 25 = 425.
    lumaris_inject_mouse_move(-40, 25, 0);
    EXPECT_EQ(pointer_location(), (std::pair{600, 425}));
    lumaris_inject_mouse_button(1, 1);
    lumaris_inject_mouse_button(1, 0);
    const auto right = window_->next_click();
    ASSERT_TRUE(right);
    EXPECT_EQ(right->button, 3);
    EXPECT_EQ(right->x, 600);
}

// X11 has no wheel events in its core protocol: a wheel step is a press of button 4 (up) or 5
// (down), which is why the window sees clicks.
TEST_F(InjectionUnderXvfbTest, TheWheelScrollsUpAndDown) {
    lumaris_inject_mouse_move(100, 100, 1);
    lumaris_inject_mouse_scroll(40);
    lumaris_inject_mouse_scroll(-40);
    const auto up = window_->next_click();
    const auto down = window_->next_click();
    ASSERT_TRUE(up && down);
    EXPECT_EQ(up->button, 4);
    EXPECT_EQ(down->button, 5);
}

TEST_F(InjectionUnderXvfbTest, SmallWheelDeltasAddUpToWholeClicks) {
    lumaris_inject_mouse_move(100, 100, 1);
    // Three steps of 10 make 30, which is too little for a click. The 10 after the marker
    // completes 40 and gives button 4; then -25 and -15 add up to -40 and give a single button 5.
    for (int i = 0; i < 3; ++i) lumaris_inject_mouse_scroll(10);
    lumaris_inject_mouse_button(0, 1);  // a marker: nothing may come before it
    lumaris_inject_mouse_button(0, 0);
    lumaris_inject_mouse_scroll(10);
    lumaris_inject_mouse_scroll(-25);
    lumaris_inject_mouse_scroll(-15);
    std::vector<std::uint8_t> buttons;
    while (const auto click = window_->next_click()) buttons.push_back(click->button);
    EXPECT_EQ(buttons, (std::vector<std::uint8_t>{1, 4, 5}));
}

TEST_F(InjectionUnderXvfbTest, TypedTextReachesTheFocusedWindow) {
    type("Hello, X11! 42 \xC3\xA9t\xC3\xA9 \xE2\x82\xAC");  // "été" and the euro sign are not on the keyboard
    // Twenty characters from 24 bytes: each é takes two bytes and the euro sign three.
    EXPECT_EQ(window_->typed(20), U"Hello, X11! 42 \u00e9t\u00e9 \u20ac");
}

// Sixty thousand characters, some of them not on the keyboard, go out as one batch and arrive
// whole, in order, followed by a key typed after them.
TEST_F(InjectionUnderXvfbTest, ALongTextLandsWholeAndInOrderBeforeTheNextKey) {
    const std::u32string offKeyboard = U"\u00e9\u20ac\u00df\u00f1\u00fc";
    std::u32string expected;
    std::string utf8;
    for (std::size_t at = 0; expected.size() < 60'000; ++at) {
        // One character in twenty comes from `offKeyboard`, in turn: index 19 is é, 39 the euro
        // sign. The others step through printable ASCII from 0x20 to 0x7E; as 7 and 95 share no
        // factor, the walk reaches the whole range, and neighbours differ, so a lost or swapped
        // character shows.
        const char32_t character =
            at % 20 == 19 ? offKeyboard[(at / 20) % offKeyboard.size()] : char32_t(0x20 + (at * 7) % 95);
        expected.push_back(character);
        // Encodes UTF-8 by hand in one, two or three bytes: é (0xE9) becomes C3 A9, the euro sign
        // (0x20AC) E2 82 AC. A four-byte form is not needed because no character here lies above
        // 0x20AC.
        if (character < 0x80) {
            utf8.push_back(char(character));
        } else if (character < 0x800) {
            utf8 += {char(0xC0 | (character >> 6)), char(0x80 | (character & 0x3F))};
        } else {
            utf8 += {char(0xE0 | (character >> 12)), char(0x80 | ((character >> 6) & 0x3F)),
                     char(0x80 | (character & 0x3F))};
        }
    }
    // 57,000 ASCII characters, 2,400 of two bytes and 600 of three make 63,600 bytes.
    ASSERT_LE(utf8.size(), 65'536u);
    type(utf8);
    // This key takes a different call from the text, so it would land inside the text if it did
    // not wait its turn.
    lumaris_inject_key(0, 0x30, 1);  // B
    lumaris_inject_key(0, 0x30, 0);
    expected.push_back(U'b');
    const auto typed = window_->typed(expected.size());
    ASSERT_EQ(typed.size(), expected.size());
    // Compared as a bool, so a failure prints one index instead of two texts of 60,001 characters.
    EXPECT_TRUE(typed == expected) << "the first difference is at "
                                   << std::distance(typed.begin(), std::ranges::mismatch(typed, expected).in1);
}

// Shift is pressed and released in calls of its own: it must hold across the A key and be gone by
// the B key.
TEST_F(InjectionUnderXvfbTest, KeysTypeWithTheModifiersTheViewerHolds) {
    lumaris_inject_key(0, 0x2A, 1);  // left Shift
    lumaris_inject_key(0, 0x1E, 1);  // A
    lumaris_inject_key(0, 0x1E, 0);
    lumaris_inject_key(0, 0x2A, 0);
    lumaris_inject_key(0, 0x30, 1);  // B
    lumaris_inject_key(0, 0x30, 0);
    EXPECT_EQ(window_->typed(2), U"Ab");
}

// A viewer's German keyboard on a German host, through the WebRTC injector and the GameStream input
// layer alike: each scan code is pressed as the key it is, so the host's layout and Num Lock decide
// what it types. AltGr is the level-3 shift with no Alt added, the ISO key types < > |, the keypad
// types digits with Num Lock on, and Right Ctrl is Ctrl.
TEST_F(InjectionUnderXvfbTest, AGermanKeyboardTypesOnAGermanHostAsItsOwnWould) {
    // The server keeps the layout while this test's connections keep it up.
    ASSERT_EQ(std::system(("setxkbmap -display " + display_ + " -layout de").c_str()), 0);
    // Connects once the layout is set and before the first key goes out, so that it misses no
    // press.
    platform::testing::KeyPressReader reader(display_);
    ASSERT_TRUE(reader.ready());
    // Set 1 scan codes; 0xE0 in the upper byte marks an extended key, which tells Right Ctrl
    // (0xE01D) from Left Ctrl (0x1D).
    constexpr std::uint32_t kAltGr = 0xE038, kShift = 0x2A, kRightCtrl = 0xE01D, kNumLock = 0x45;
    // Keys pressed in order and released in reverse, one chord after another.
    const std::vector<std::vector<std::uint32_t>> chords = {
        {kAltGr, 0x10}, {kAltGr, 0x12}, {0x56},     {kShift, 0x56},     {kAltGr, 0x56}, {kNumLock},
        {0x4F},         {0x52},         {0x53},     {0xE035},           {0x37},         {0x4A},
        {0x4E},         {0xE01C},       {kNumLock}, {kRightCtrl, 0x2E}, {0x0D},         {0x39},
        {0xE037},       {0x46},         {0xE05D},
    };
    // What the host's own keyboard types with those keys: keysym and character of each press.
    const std::vector<std::pair<xkb_keysym_t, char32_t>> typed = {
        {XKB_KEY_ISO_Level3_Shift, 0},
        {XKB_KEY_at, U'@'},
        {XKB_KEY_ISO_Level3_Shift, 0},
        {XKB_KEY_EuroSign, U'\u20ac'},
        {XKB_KEY_less, U'<'},
        {XKB_KEY_Shift_L, 0},
        {XKB_KEY_greater, U'>'},
        {XKB_KEY_ISO_Level3_Shift, 0},
        {XKB_KEY_bar, U'|'},
        {XKB_KEY_Num_Lock, 0},
        {XKB_KEY_KP_1, U'1'},
        {XKB_KEY_KP_0, U'0'},
        {XKB_KEY_KP_Separator, U','},
        {XKB_KEY_KP_Divide, U'/'},
        {XKB_KEY_KP_Multiply, U'*'},
        {XKB_KEY_KP_Subtract, U'-'},
        {XKB_KEY_KP_Add, U'+'},
        {XKB_KEY_KP_Enter, U'\r'},
        {XKB_KEY_Num_Lock, 0},
        {XKB_KEY_Control_R, 0},
        {XKB_KEY_c, 0x03},
        {XKB_KEY_dead_acute, 0},
        {XKB_KEY_space, U' '},
        {XKB_KEY_Print, 0},
        {XKB_KEY_Scroll_Lock, 0},
        {XKB_KEY_Menu, 0},
    };
    // Both paths share one table. Num Lock is pressed twice in each round, so the second round
    // starts in the same state as the first.
    for (const bool gameStream : {false, true}) {
        SCOPED_TRACE(gameStream ? "GameStream" : "WebRTC");
        const auto key = [gameStream](std::uint32_t scan_code, bool pressed) {
            // The GameStream call reports a status. The other one returns nothing, so 0 stands for
            // it and the checks below can treat both alike.
            if (gameStream) return lumaris_gs_input_key_set1(static_cast<std::int32_t>(scan_code), pressed ? 1 : 0);
            lumaris_inject_key(0, scan_code, pressed ? 1 : 0);
            return 0;
        };
        for (const auto& chord : chords) {
            for (const auto scan_code : chord) EXPECT_EQ(key(scan_code, true), 0) << std::hex << scan_code;
            for (auto it = chord.rbegin(); it != chord.rend(); ++it) EXPECT_EQ(key(*it, false), 0) << std::hex << *it;
        }
        // Asks for one press more than expected, so that a surplus key makes the lists differ
        // instead of going unnoticed.
        const auto presses = reader.presses(typed.size() + 1);
        const auto names = [](const auto& keysyms) {
            std::vector<std::string> named;
            for (const xkb_keysym_t keysym : keysyms) {
                char name[64] = {};
                xkb_keysym_get_name(keysym, name, sizeof(name));
                named.emplace_back(name);
            }
            return named;
        };
        // Compares names so that a mismatch is readable. It has to be an ASSERT: equal lists also
        // prove that `presses` is long enough for the indexing below.
        ASSERT_EQ(names(presses | std::views::transform(&platform::testing::KeyPressReader::Press::keysym)),
                  names(typed | std::views::keys));
        for (std::size_t at = 0; at < typed.size(); ++at) {
            SCOPED_TRACE(at);
            EXPECT_EQ(presses[at].character, typed[at].second);
            EXPECT_EQ(presses[at].state & XCB_MOD_MASK_1, 0) << "Alt is held";
        }
        // Index 20 is the c that follows Right Ctrl in `typed`; adding or removing an entry before
        // it shifts this index.
        EXPECT_NE(presses[20].state & XCB_MOD_MASK_CONTROL, 0) << "c without Ctrl";
    }
}

TEST_F(InjectionUnderXvfbTest, ADisplayAssertionWakesADisplayTheScreenSaverPutToSleep) {
    EXPECT_EQ(lumaris_display_is_asleep(), 0);
    window_->force_screen_saver(true);
    EXPECT_EQ(lumaris_display_is_asleep(), 1);
    EXPECT_EQ(lumaris_keep_display_active(), 0);
    EXPECT_EQ(lumaris_display_is_asleep(), 0);
    EXPECT_EQ(lumaris_clear_display_active(), 0);
}

TEST_F(InjectionUnderXvfbTest, CaptureCopiesTheScreen) {
    ASSERT_EQ(lumaris_start_capture(1280, 800, 30), 0);
    int32_t length = 0;
    // The caller owns the buffer and frees it through the library. It stays readable after the
    // capture has stopped.
    std::unique_ptr<uint8_t, void (*)(void*)> frame(lumaris_get_frame(&length), lumaris_free_buffer);
    lumaris_stop_capture();
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(length, XvfbServer::kWidth * XvfbServer::kHeight * 4);
    // Four bytes a pixel without row padding: row 400, column 640 starts at byte (400 x 1280 +
    // 640) x 4 = 2,050,560.
    const auto* middle = frame.get() + (400 * XvfbServer::kWidth + 640) * 4;
    EXPECT_EQ(middle[0], 0x56);  // the window's background, blue first
    EXPECT_EQ(middle[1], 0x34);
    EXPECT_EQ(middle[2], 0x12);
}

// Keeps the first screen sample a stream hands it.
class FirstSample final : public platform::CaptureStreamOutput {
public:
    // May run on the stream's queue while the test waits, hence the lock. Later samples are
    // ignored, and sharing the image keeps it alive after the callback returns.
    void did_output_sample(platform::CaptureStream&, const platform::SampleBuffer& sample,
                           platform::StreamOutputType) override {
        std::lock_guard lock(mutex_);
        if (const auto* screen = std::get_if<platform::ScreenSample>(&sample); screen && !image_) {
            image_ = screen->image;
            arrived_.notify_all();
        }
    }
    // Gives null after ten seconds without a frame. The predicate also covers a frame that arrived
    // before the wait began.
    std::shared_ptr<const platform::PixelBuffer> wait() {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::seconds(10), [this] { return image_ != nullptr; });
        return image_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::shared_ptr<const platform::PixelBuffer> image_;
};

TEST_F(InjectionUnderXvfbTest, ScreenCaptureStreamsReadTheScreenThroughSharedMemory) {
    const auto reader = platform::XcbShmImageReader::open(platform::XcbConnection::open(display_.c_str()));
    ASSERT_TRUE(reader) << "Xvfb offers MIT-SHM";
    const auto image = reader->read(0, 0, XvfbServer::kWidth, XvfbServer::kHeight);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->bits_per_pixel, 32u);
    // Rows are addressed through `bytes_per_row`, as they may be longer than their pixels.
    const auto* middle = image->data.data() + 400 * image->bytes_per_row + 640 * 4;
    EXPECT_EQ(middle[0], 0x56);
    EXPECT_EQ(middle[2], 0x12);

    const auto services = macos::current_platform();
    const auto output = std::make_shared<FirstSample>();
    const auto stream =
        services->screen_capture->create_stream({0}, {.width = 640, .height = 400, .shows_cursor = false}, {});
    // The call returns an error, so a false value means the output was added.
    ASSERT_FALSE(
        stream->add_output(output, platform::StreamOutputType::Screen, services->dispatch->make_queue("test")));
    stream->start([](auto) {});
    const auto frame = output->wait();
    auto stopped = std::make_shared<std::promise<void>>();
    // The callback shares ownership of the promise, so a stop that completes after the wait below
    // has given up still finds it alive. The stream is stopped before the frame is checked, so a
    // missing frame does not leave it running.
    stream->stop([stopped](auto) { stopped->set_value(); });
    EXPECT_EQ(stopped->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(frame) << "a running stream delivers frames by itself";
    EXPECT_EQ(frame->pixel_format, platform::kPixelFormatNV12FullRange);
    EXPECT_EQ(frame->width, 640u);
    // The picture is half the screen's size each way, so its middle is row 200, column 320. With
    // the BT.601 weights at full range, 0.299 x 18 + 0.587 x 52 + 0.114 x 86 = 45.7, rounded to
    // 46.
    EXPECT_EQ(frame->planes[0].bytes[200 * frame->planes[0].bytes_per_row + 320], 46) << "the luma of 0x123456";
}

}  // namespace
}  // namespace lumaris::native
