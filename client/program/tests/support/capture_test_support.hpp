#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumaris_screen_capture_kit_capturer.hpp"
#include "synthetic_display_list.hpp"

namespace lumaris::program::testing {

// The built liblumaris_native, loaded as App loads it (by path, local symbols), so that the
// capturer's binding finds it; it stays loaded for the rest of the process.
inline QString nativeFrameworksDirectory() {
    return QStringLiteral(LUMARIS_NATIVE_FRAMEWORKS_DIR);
}

inline bool loadNativeLibraryAsApp() {
    // The library's breaker reads the clock of its platform: the synthetic one, never a session.
    setenv("LUMARIS_SYNTHETIC_DISPLAY", "1", 1);
    const auto path = nativeFrameworksDirectory().toStdString() + "/liblumaris_native.so";
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr;
}

// The program's capture facilities on the X server of $DISPLAY, with the built library's
// capture-health breaker; none when no X server answers.
std::optional<LumarisCaptureEnvironment> x11CaptureEnvironment();

// The capture log lines ("[LumarisScreenCaptureKit] ..." and "[LumarisH264] ...") logged while it
// exists, from any thread.
class CaptureLogLines {
public:
    CaptureLogLines();
    ~CaptureLogLines();
    CaptureLogLines(const CaptureLogLines&) = delete;
    CaptureLogLines& operator=(const CaptureLogLines&) = delete;

    QStringList lines() const;
    // How many lines contain `text`.
    int count(const QString& text) const;

private:
    static void record(QtMsgType type, const QMessageLogContext& context, const QString& message);

    mutable std::mutex mutex_;
    QStringList lines_;
    QtMessageHandler previous_ = nullptr;
};

// A capturer's world on a manual clock: a scripted capture system (streams deliver only the
// samples a test hands them), synthetic displays, the real capture-health breaker of the built
// library, and a wake center the test posts to. Time moves only through advance(), and every
// queue has finished its work when advance() or settle() returns.
class ScriptedCaptureWorld {
public:
    // `paced`: running streams also deliver frames at their rate as the clock moves.
    explicit ScriptedCaptureWorld(bool paced = false);
    ~ScriptedCaptureWorld();

    // With the world's breaker binding, or with `binding`.
    LumarisCaptureEnvironment environment(std::shared_ptr<LumarisCaptureHealthBinding> binding = nullptr) const;

    // Runs everything queued, and what that queues, to the end.
    void settle();
    void advance(std::chrono::nanoseconds step);

    std::shared_ptr<platform::CaptureStream> latestStream() const;
    // A frame of the stream's display, as the system would send it.
    void emitFrame();
    // A sample with this frame status and a picture of the stream's size.
    void deliverFrameWithStatus(std::int64_t status);

    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::ManualTimerSource> timers = std::make_shared<platform::ManualTimerSource>(clock);
    std::shared_ptr<platform::Dispatch> dispatch = std::make_shared<platform::Dispatch>(timers);
    std::shared_ptr<platform::SyntheticDisplayList> displays = std::make_shared<platform::SyntheticDisplayList>();
    std::shared_ptr<platform::ScreenCapture> capture;
    std::shared_ptr<platform::SerialQueue> mainQueue;
    std::shared_ptr<platform::SerialQueue> utilityQueue;
    std::shared_ptr<LumarisCaptureHealthBinding> health =
        std::make_shared<LumarisCaptureHealthBinding>(nativeFrameworksDirectory());
    std::shared_ptr<WakeNotificationCenter> wake = std::make_shared<WakeNotificationCenter>();
};

// What a capturer's start completion was called with, and how often.
struct StartOutcome {
    int calls = 0;
    std::optional<platform::CaptureError> error;
};

inline LumarisScreenCaptureKitCapturer::StartCompletion recordInto(const std::shared_ptr<StartOutcome>& outcome) {
    return [outcome](std::optional<platform::CaptureError> error) {
        ++outcome->calls;
        outcome->error = std::move(error);
    };
}

// A capturer's test on a scripted world with the log lines it wrote. Each test meets the breaker
// of its process fresh, since ctest runs each of these tests in a process of its own (the
// SKIPPABLE_TESTS of its program); a test that finds it busy all the same is skipped.
class CaptureWorldTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(loadNativeLibraryAsApp());
        const auto status = world_.health->status();
        ASSERT_TRUE(status);
        if (status->state != 0 || status->transition_in_flight != 0) {
            GTEST_SKIP() << "an earlier test of this process left the capture-health breaker busy";
        }
    }

    // Starts the capturer on the main display and lets it deliver its first frame and outlive its
    // start-up timer.
    void runPastStartup(LumarisScreenCaptureKitCapturer& capturer) {
        auto outcome = std::make_shared<StartOutcome>();
        capturer.startCapture(30, std::nullopt, true, recordInto(outcome));
        world_.settle();
        world_.emitFrame();
        EXPECT_EQ(outcome->calls, 1);
        EXPECT_FALSE(outcome->error);
        world_.advance(LumarisScreenCaptureKitCapturer::kStartupTimeout);
    }

    CaptureLogLines logs_;
    ScriptedCaptureWorld world_;
};

}  // namespace lumaris::program::testing
