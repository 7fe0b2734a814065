/*
 * Builds the two capture environments that tests run against, one on the X server and one
 * scripted, and records the capture log. In the scripted world nothing moves by itself: a test
 * hands over frames or advances the clock, and settle() then drains the labelled queues by hand
 * until the resulting work has passed through them. The log recorder hooks into Qt's process-wide
 * message handler, so it relies on one file-level pointer and a mutex.
 */
#include "capture_test_support.hpp"

#include "platform_services.hpp"

namespace lumaris::program::testing {
namespace {

// Qt's message handler is a plain function pointer and carries no object, so record() finds its
// target here. There is one slot, so one recorder can be active at a time.
CaptureLogLines* activeLines = nullptr;

constexpr int kSettleRounds = 12;

}  // namespace

// Each call makes its own health binding and wake center, so two environments share neither.
std::optional<LumarisCaptureEnvironment> x11CaptureEnvironment() {
    auto services = platform::make_x11_platform(nullptr);
    if (!services) return std::nullopt;
    return LumarisCaptureEnvironment{
        .capture = services->screen_capture,
        .displays = services->displays,
        .dispatch = services->dispatch,
        .clock = services->clock,
        .mainQueue = services->dispatch->make_queue("main"),
        .utilityQueue = services->dispatch->make_queue("utility"),
        .health = std::make_shared<LumarisCaptureHealthBinding>(nativeFrameworksDirectory()),
        .wake = std::make_shared<WakeNotificationCenter>(),
    };
}

CaptureLogLines::CaptureLogLines() {
    // Set before the handler is installed, so that the first message to arrive already finds its
    // recorder.
    activeLines = this;
    previous_ = qInstallMessageHandler(&CaptureLogLines::record);
}

CaptureLogLines::~CaptureLogLines() {
    qInstallMessageHandler(previous_);
    activeLines = nullptr;
}

void CaptureLogLines::record(QtMsgType, const QMessageLogContext& context, const QString& message) {
    // A line of another category is dropped, not passed on to the previous handler.
    if (activeLines == nullptr || context.category == nullptr || QLatin1String(context.category) != "lumaris.capture") {
        return;
    }
    std::lock_guard lock(activeLines->mutex_);
    activeLines->lines_.append(message);
}

QStringList CaptureLogLines::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

int CaptureLogLines::count(const QString& text) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(
        std::count_if(lines_.begin(), lines_.end(), [&](const QString& line) { return line.contains(text); }));
}

ScriptedCaptureWorld::ScriptedCaptureWorld(bool paced)
    : capture(platform::ScreenCapture::create(displays, dispatch, clock, {.paced = paced})),
      mainQueue(dispatch->make_queue("main")),
      utilityQueue(dispatch->make_queue("utility")) {
    clock->set_ns(1'000'000'000);
    // Display 7 has two pixels per point (640 / 320) and display 9 has one (160 / 160), so a
    // mix-up of points and pixels shows. Display 9 begins at x = 320, where display 7 ends.
    displays->set_displays({{.id = 7, .bounds = {0, 0, 320, 180}, .pixels = {640, 360}},
                            {.id = 9, .bounds = {320, 0, 160, 90}, .pixels = {160, 90}}},
                           7);
}

ScriptedCaptureWorld::~ScriptedCaptureWorld() {
    // A hung completion holds the capture system, which holds it.
    capture->release_hung();
    // Runs the completions just released while the members they may use still exist.
    settle();
    // What is still pending would run against a world that is gone.
    timers->discard_pending();
}

LumarisCaptureEnvironment ScriptedCaptureWorld::environment(
    std::shared_ptr<LumarisCaptureHealthBinding> binding) const {
    return LumarisCaptureEnvironment{
        .capture = capture,
        .displays = displays,
        .dispatch = dispatch,
        .clock = clock,
        .mainQueue = mainQueue,
        .utilityQueue = utilityQueue,
        .health = binding ? std::move(binding) : health,
        .wake = wake,
    };
}

void ScriptedCaptureWorld::settle() {
    // Work hops between queues one step at a time; each round lets every queue finish what the
    // previous round handed it.
    for (int round = 0; round < kSettleRounds; ++round) {
        // Queues are looked up anew in each round, so one created by earlier work is drained too.
        // Work that "utility" hands to "main" waits for the next round.
        for (const auto& queue : dispatch->live_queues("main")) queue->drain();
        for (const auto& queue : dispatch->live_queues("screen capture callbacks")) queue->drain();
        for (const auto& queue : dispatch->live_queues("com.kestrix.lumarisRemote.screencapturekit")) queue->drain();
        for (const auto& queue : dispatch->live_queues("utility")) queue->drain();
    }
}

void ScriptedCaptureWorld::advance(std::chrono::nanoseconds step) {
    // Queued work may still arm timers, and these must exist before the clock moves. The second
    // settle() runs what the fired timers queued.
    settle();
    timers->advance(step);
    settle();
}

std::shared_ptr<platform::CaptureStream> ScriptedCaptureWorld::latestStream() const {
    const auto streams = capture->streams();
    return streams.empty() ? nullptr : streams.back();
}

void ScriptedCaptureWorld::emitFrame() {
    if (const auto stream = latestStream()) stream->emit_frame();
    settle();
}

void ScriptedCaptureWorld::deliverFrameWithStatus(std::int64_t status) {
    const auto stream = latestStream();
    if (!stream) return;
    const auto& configuration = stream->configuration();
    platform::ScreenSample sample;
    sample.frame_status = status;
    sample.image = std::make_shared<const platform::PixelBuffer>(
        platform::PixelBuffer::nv12(configuration.width, configuration.height, platform::kPixelFormatNV12VideoRange));
    // Stamped with the manual clock, so two samples sent without an advance() between them carry
    // the same time.
    sample.presentation_time = platform::MediaTime::from_ns(clock->now_ns());
    stream->deliver(std::move(sample), platform::StreamOutputType::Screen);
    settle();
}

}  // namespace lumaris::program::testing
