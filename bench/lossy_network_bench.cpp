// Two instances of the program, started as two_instances_bench starts them, through a network that
// loses or narrows what passes between them, as a person sees it: the host's screen shows a frame
// counter that changes every frame, the viewer's screen is read back as fast as it can be, and each
// picture of the counter it shows is clean or corrupted by the counter's own check. Per path (the
// viewer's connection mode) and condition, one session per iteration: the picture's rate on the
// clean link, then the condition, applied by nftables in this program's own network namespace
// (root), then the clean link again while the picture recovers. The figures: every picture shown per
// second, the clean ones per second and the share corrupted, the longest freeze, how soon the picture
// moves and is back at full rate after the condition ends, for the policed link how soon after it
// began the picture moved steadily, and whether the session left its path (by the viewer's log).

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QString>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "await_task.hpp"
#include "every_frame.hpp"
#include "frame_counter.hpp"
#include "network_impairment.hpp"
#include "run_benchmarks.hpp"
#include "shown_frames.hpp"
#include "smoke_run.hpp"
#include "two_instances.hpp"
#include "x_screen.hpp"

namespace lumaris::bench {
namespace {

using app::testing::waitUntil;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

// Where the host's screen shows the frame counter and, while the link is policed, a busy picture:
// on rows apart from each other and from the patch by which a session recognises its first
// picture, as the colours of the busy picture would widen a fill sought on the same rows.
const QPoint kCounterAt(40, 360);
const QRect kBusyArea(400, 40, 480, 300);
constexpr int kBusyBlock = 8;

enum class Kind { Loss, Cap, Outage };

struct Condition {
    const char* name;
    Kind kind;
    // An nftables rule: a person's Wi-Fi loses packets at random, a narrow link polices the rate,
    // an outage loses everything.
    const char* rule;
    std::chrono::seconds span;
};
const Condition kConditions[] = {
    {"loss_1%", Kind::Loss, "meta l4proto udp numgen random mod 100 < 1 drop", 40s},
    {"loss_5%", Kind::Loss, "meta l4proto udp numgen random mod 100 < 5 drop", 40s},
    {"loss_15%", Kind::Loss, "meta l4proto udp numgen random mod 100 < 15 drop", 40s},
    {"policed_2Mbit_busy", Kind::Cap, "meta l4proto udp limit rate over 244 kbytes/second burst 32 kbytes drop", 40s},
    {"outage_10s", Kind::Outage, "drop", 10s},
    {"outage_20s", Kind::Outage, "drop", 20s},
};

struct Path {
    const char* name;
    const char* mode;
};
const Path kPaths[] = {{"GameStream", "gamestream"}, {"WebRTC", "webrtc"}};

// Before the condition the picture settles and its rate on the clean link is taken; after it, the
// run watches the recovery for a while. A smoke run only proves that the whole works.
struct Timing {
    std::chrono::milliseconds settle;
    std::chrono::milliseconds cleanLink;
    std::chrono::milliseconds after;
    // The condition's own span is cut to this.
    std::chrono::milliseconds longestCondition;
};
Timing timing() {
    if (smokeRun()) return {1s, 2s, 2s, 2s};
    return {3s, 5s, 20s, 40s};
}

// Full rate: this share of the clean link's rate over a second. Moving steadily: at least this rate
// and no freeze longer than this.
constexpr double kFullRateShare = 0.9;
constexpr double kMovingRate = 10;
constexpr Seconds kMovingFreeze{2};

const QString kGaveUpGameStream = QStringLiteral("Committed GameStream path failed; WebRTC fallback is active");
const QString kReconnectAttempt = QStringLiteral("Reconnect attempt ");

// A screenful of blocks of random colours, new every frame: what an encoder cannot squeeze.
QImage busyPicture(std::uint32_t frame) {
    QImage picture(kBusyArea.size(), QImage::Format_RGB32);
    std::minstd_rand random(frame);
    for (int top = 0; top < picture.height(); top += kBusyBlock) {
        for (int left = 0; left < picture.width(); left += kBusyBlock) {
            const QRgb colour = 0xff000000u | (std::uint32_t(random()) & 0xffffffu);
            for (int y = top; y < std::min(top + kBusyBlock, picture.height()); ++y) {
                auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
                std::fill(line + left, line + std::min(left + kBusyBlock, picture.width()), colour);
            }
        }
    }
    return picture;
}

// The pictures of the frame counter that the viewer shows at `area` of its screen, looked at as
// often as the screen can be read. A picture counts once two looks in a row found it, so that a
// look taken while the viewer drew a frame is not taken for a picture of its own; it counts from
// the first of them.
class CounterWatch {
public:
    CounterWatch(const ScreenReader& screen, QRect area) : screen_(screen), area_(area), origin_(steady_clock::now()) {}

    Seconds now() const { return steady_clock::now() - origin_; }
    void watch(std::chrono::milliseconds span) {
        whenHolds(
            [&] {
                look();
                return false;
            },
            span);
    }
    const std::vector<ShownFrame>& frames() const { return frames_; }
    double looksPerSecond() const { return looks_ / now().count(); }

private:
    void look() {
        const Seconds at = now();
        const QImage picture = screen_.read(area_);
        if (picture.isNull()) return;
        ++looks_;
        const CounterReading reading = readCounter(picture);
        if (!candidate_ || candidate_->first != reading) {
            candidate_.emplace(reading, at);
            return;
        }
        if (shown_ == reading) return;
        frames_.push_back({candidate_->second, reading.frame});
        shown_ = reading;
    }

    const ScreenReader& screen_;
    QRect area_;
    steady_clock::time_point origin_;
    std::optional<std::pair<CounterReading, Seconds>> candidate_;
    std::optional<CounterReading> shown_;
    std::vector<ShownFrame> frames_;
    long long looks_ = 0;
};

// The machine's load over the last minute, as uptime gives it.
std::string loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly)) return "?";
    return file.readAll().split(' ').value(0).toStdString();
}

// What the viewer's log says of the session's path from `since` on: GameStream given up for WebRTC,
// and WebRTC's reconnects, each with its time after `since`.
struct PathEvents {
    std::optional<Seconds> gaveUpGameStream;
    int reconnects = 0;
    std::string text;
};
PathEvents pathEvents(const SessionLog& log, const QDateTime& since) {
    PathEvents events;
    for (const auto& [time, record] : log.viewer) {
        if (time < since) continue;
        const Seconds after(double(since.msecsTo(time)) / 1000.0);
        const auto at = " at +" + QString::number(after.count(), 'f', 1).toStdString() + " s";
        if (record.contains(kGaveUpGameStream) && !events.gaveUpGameStream) {
            events.gaveUpGameStream = after;
            events.text += "; GameStream given up for WebRTC" + at;
        }
        if (record.contains(kReconnectAttempt)) {
            if (events.reconnects++ == 0) events.text += "; reconnecting" + at;
        }
    }
    return events;
}

// With LUMARIS_BENCH_TIMELINE naming a folder, writes there what the viewer showed in a session, a
// picture a line ("seconds,frame" or "seconds,corrupted"), after the spans of the run: what the
// figures summarise, for a look at how a path behaved.
void keepTimeline(const std::string& name, const std::vector<std::pair<const char*, Span>>& spans,
                  const std::vector<ShownFrame>& frames) {
    const QString folder = qEnvironmentVariable("LUMARIS_BENCH_TIMELINE");
    if (folder.isEmpty()) return;
    QFile out(QStringLiteral("%1/%2-%3.csv")
                  .arg(folder, QString::fromStdString(name).remove(u'%'),
                       QDateTime::currentDateTime().toString(QStringLiteral("HHmmss"))));
    if (!out.open(QIODevice::WriteOnly)) return;
    for (const auto& [spanName, span] : spans)
        out.write(QStringLiteral("# %1 %2 %3\n")
                      .arg(QLatin1String(spanName))
                      .arg(span.from.count())
                      .arg(span.to.count())
                      .toUtf8());
    for (const ShownFrame& shown : frames) {
        out.write(QStringLiteral("%1,%2\n")
                      .arg(shown.at.count(), 0, 'f', 3)
                      .arg(shown.frame ? QString::number(*shown.frame) : QStringLiteral("corrupted"))
                      .toUtf8());
    }
}

std::expected<void, std::string> underCondition(benchmark::State& state, TwoInstances& instances, const Path& path,
                                                const Condition& condition) {
    const Timing times = timing();
    const std::string load = loadAverage();
    auto counter = PictureWindow::show(instances.hostDisplay().toStdString(), QRect(kCounterAt, counterPatchSize()));
    if (!counter) return std::unexpected("the host's display does not answer");
    const EveryFrame counting(
        [&counter = *counter](std::uint32_t frame) { counter.put(counterPicture(std::uint16_t(frame))); });
    std::unique_ptr<PictureWindow> busy;
    std::optional<EveryFrame> busying;
    if (condition.kind == Kind::Cap) {
        busy = PictureWindow::show(instances.hostDisplay().toStdString(), kBusyArea);
        if (!busy) return std::unexpected("the host's display does not answer");
        busying.emplace([&busy = *busy](std::uint32_t frame) { busy.put(busyPicture(frame)); });
    }
    if (const auto shown = instances.connect(QString::fromLatin1(path.mode)); !shown)
        return std::unexpected(shown.error());
    waitUntil([] { return false; }, times.settle);
    const auto area = counterPatchOn(instances.viewerScreen().read());
    if (!area) return std::unexpected("the viewer does not show the host's frame counter");

    CounterWatch watch(instances.viewerScreen(), *area);
    watch.watch(times.cleanLink);
    const Span cleanLink{Seconds(0), watch.now()};
    // Each span from the moment nft has changed the network.
    Span during;
    QDateTime impairedAt;
    {
        const NetworkImpairment impairment(QString::fromLatin1(condition.rule));
        if (!impairment.applied()) return std::unexpected(std::string("nft refused the rule ") + condition.rule);
        impairedAt = QDateTime::currentDateTime();
        during.from = watch.now();
        watch.watch(std::min<std::chrono::milliseconds>(condition.span, times.longestCondition));
        during.to = watch.now();
    }
    const Seconds lifted = watch.now();
    watch.watch(times.after);
    const Span after{lifted, watch.now()};
    if (const auto left = instances.leave(); !left) return left;

    keepTimeline(std::string(path.name) + "_" + condition.name,
                 {{"clean_link", cleanLink}, {condition.name, during}, {"after", after}}, watch.frames());
    const ShownFrames shown(watch.frames());
    const double cleanRate = shown.movesPerSecond(cleanLink);
    const Seconds afterLength = after.to - after.from;
    state.counters["clean_link_fps"] = cleanRate;
    state.counters["fps"] = shown.framesPerSecond(during);
    state.counters["clean_fps"] = shown.movesPerSecond(during);
    state.counters["corrupted_%"] = shown.corruptedPercent(during);
    // An outage's freeze lasts into the recovery.
    const Span frozen = condition.kind == Kind::Outage ? Span{during.from, after.to} : during;
    state.counters["longest_freeze_s"] = shown.longestFreeze(frozen).count();
    state.counters["moving_again_s"] = shown.firstMove(after).value_or(afterLength).count();
    state.counters["full_rate_s"] = shown.fullRate(after, kFullRateShare * cleanRate).value_or(afterLength).count();
    state.counters["after_corrupted_%"] = shown.corruptedPercent(after);
    if (condition.kind == Kind::Cap) {
        state.counters["moving_under_cap_s"] =
            shown.steadilyMoving(during, kMovingRate, kMovingFreeze).value_or(during.to - during.from).count();
    }
    state.counters["looks_per_s"] = watch.looksPerSecond();
    const SessionLog log = instances.lastSession();
    const PathEvents events = pathEvents(log, impairedAt);
    state.counters["left_path"] = events.gaveUpGameStream ? 1 : 0;
    state.counters["reconnects"] = events.reconnects;
    state.SetLabel(log.route() + events.text + "; load " + load);
    return {};
}

void runCondition(benchmark::State& state, const Path& path, const Condition& condition) {
    const auto instances = TwoInstances::get();
    if (!instances) {
        skip(state, instances.error());
        return;
    }
    for (auto _ : state) {
        if (const auto done = underCondition(state, **instances, path, condition); !done) {
            skip(state, done.error());
            (*instances)->leave();
            break;
        }
    }
}

double smallest(const std::vector<double>& values) {
    return values.empty() ? 0.0 : *std::ranges::min_element(values);
}
double largest(const std::vector<double>& values) {
    return values.empty() ? 0.0 : *std::ranges::max_element(values);
}

// A session per path and condition, each taking about a minute and a quarter: one per run unless
// --benchmark_repetitions asks for more, with the range beside the median.
void registerConditions() {
    for (const Path& path : kPaths) {
        for (const Condition& condition : kConditions) {
            benchmark::RegisterBenchmark((std::string(path.name) + "/" + condition.name).c_str(),
                                         [&](benchmark::State& state) { runCondition(state, path, condition); })
                ->Iterations(1)
                ->Unit(benchmark::kSecond)
                ->ComputeStatistics("min", smallest)
                ->ComputeStatistics("max", largest);
        }
    }
}

}  // namespace
}  // namespace lumaris::bench

// The Qt application lives for the whole run, and the instances end before it does.
int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    lumaris::bench::registerConditions();
    const int status = lumaris::bench::runBenchmarks(argc, argv);
    lumaris::bench::TwoInstances::end();
    return status;
}
