// Two instances of the program as a person meets them, started as the two-instance end-to-end test
// starts them: a host and a viewer, each on an X server and in a home of its own, against the
// service double in a network namespace of this program's own (root). On each path, the time from
// the moment the viewer took the click on "Connect" (by its log) until it shows the host's screen,
// and, while the host's screen changes every frame, the frames per second the viewer shows and each
// instance's CPU, and how long a change painted on the host's screen takes to show on the viewer's;
// WebRTC once with no STUN server reachable and once with one that answers on the public side, each
// with the steps of its way to the picture as the two instances' logs time them; the time to the
// first picture on the viewer's default settings, with the path and codec that carried it; and how
// the host's memory stands after ten sessions against after one. The program logs no time stamps
// of capture and decode that a run could pair, so the viewer's screen is read back instead.
// LUMARIS_BENCH_HOST_SCREEN (WIDTHxHEIGHT, 1280x800 when unset) sizes the host's screen.

#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QSize>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <expected>
#include <string>
#include <thread>
#include <vector>

#include "await_task.hpp"
#include "dev_service_process.hpp"
#include "instance_pair.hpp"
#include "log_records.hpp"
#include "private_network.hpp"
#include "program_instance.hpp"
#include "pulse_server.hpp"
#include "run_benchmarks.hpp"
#include "screen_match.hpp"
#include "x_screen.hpp"
#include "xvfb_server.hpp"

namespace lumaris::bench {
namespace {

using app::testing::waitUntil;
using program::testing::centreOfFill;
using program::testing::connectButtonOf;
using program::testing::hostPublishedGameStream;
using program::testing::InstancePair;
using program::testing::ProgramInstance;
using std::chrono::steady_clock;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// The host's patch, in colours that nothing else on either screen shows; where it lies on the
// host's screen, and the least width of it that counts as shown.
constexpr QRgb kMarked = 0xffff00ffu;
constexpr QRgb kChanged = 0xff00ff00u;
const QRect kPatchArea(40, 560, 240, 180);
constexpr int kPatchShownWidth = 60;
// How far a colour may drift through the encoder, the decoder and their colour conversions.
constexpr int kCodedTolerance = 48;
// How long each session streams a changing screen for the CPU and frame-rate figures, after the
// picture has settled; how many painted changes the delay figure takes the median of.
constexpr auto kSettle = 1s;
constexpr auto kStreamed = 4s;
constexpr int kDelaySamples = 7;
const QString kRegistered = QStringLiteral("[SignalingService] Registered with client ID: ");
const QString kClickTaken = QStringLiteral("[ConnectionService] Direct connecting to device: ");
// Where a STUN server answers, outside the instances' own network: the program's STUN server
// names lead there while the run asks for it.
const QString kPublicStunAddress = QStringLiteral("198.51.100.1");
const QStringList kStunNames{QStringLiteral("stun.l.google.com"), QStringLiteral("stun1.l.google.com"),
                             QStringLiteral("stun2.l.google.com")};

// The host's screen: LUMARIS_BENCH_HOST_SCREEN, or the test servers' size.
std::expected<QSize, std::string> hostScreenSize() {
    const QByteArray asked = qgetenv("LUMARIS_BENCH_HOST_SCREEN");
    if (asked.isEmpty()) return QSize(lumaris::testing::XvfbServer::kWidth, lumaris::testing::XvfbServer::kHeight);
    const QList<QByteArray> sides = asked.split('x');
    bool wide = false;
    bool high = false;
    const QSize size = sides.size() == 2 ? QSize(sides[0].toInt(&wide), sides[1].toInt(&high)) : QSize();
    if (!wide || !high || size.width() < kPatchArea.right() + 1 || size.height() < kPatchArea.bottom() + 1)
        return std::unexpected("LUMARIS_BENCH_HOST_SCREEN must be WIDTHxHEIGHT, at least 280x740: " +
                               asked.toStdString());
    return size;
}

// The steps of a WebRTC session from the click to its first picture, each by the log record of the
// instance that reaches it first: signaling brings the host the viewer's request, the host's
// offer reaches the viewer, the viewer's answer reaches the host, a candidate pair connects, DTLS
// ends with the connection connected, the viewer decodes its first frame.
struct WebRtcStep {
    const char* counter;
    bool byHost;
    QString text;
};
const WebRtcStep kWebRtcSteps[] = {
    {"request_ms", true, QStringLiteral("[HostService] Connection request from: ")},
    {"offer_ms", false, QStringLiteral("[RemoteSession] Received SDP offer from ")},
    {"answer_ms", true, QStringLiteral("[HostService] Received SDP answer")},
    {"candidate_pair_ms", false, QStringLiteral("[RemoteSession] ICE transport connected")},
    {"dtls_ms", false, QStringLiteral("[RemoteSession] Connection state: connected")},
    {"decoded_ms", false, QStringLiteral("[RemoteSession] WebRTC media ready via decoded video frame")},
};

// What carried a session, from the viewer's log records of it: the codecs it launched GameStream
// on or a launch that failed, and WebRTC when it took that path.
std::string route(const std::vector<app::testing::TimedLogRecord>& records) {
    QStringList parts;
    const QString launched = QStringLiteral("Stream launched successfully with ");
    for (const auto& [time, record] : records) {
        const qsizetype at = record.indexOf(launched);
        if (at >= 0) parts << QStringLiteral("gamestream ") + record.mid(at + launched.size()).section(u' ', 0, 0);
        if (record.contains(QStringLiteral("Launch failed: "))) parts << QStringLiteral("gamestream launch failed");
        if (record.contains(QStringLiteral("WebRTC STUN P2P fallback selected"))) parts << QStringLiteral("webrtc");
    }
    return parts.isEmpty() ? "unknown" : parts.join(QStringLiteral(", then ")).toStdString();
}

// One session as the two instances logged it, read once the viewer has quit (its log is complete
// only then; the host's is written within a second): their records from the session's start on.
struct SessionLog {
    std::vector<app::testing::TimedLogRecord> viewer;
    std::vector<app::testing::TimedLogRecord> host;

    // When the viewer took the click on "Connect".
    std::optional<QDateTime> clickTaken() const {
        const auto taken =
            std::ranges::find_if(viewer, [](const auto& record) { return record.record.contains(kClickTaken); });
        return taken == viewer.end() ? std::nullopt : std::optional(taken->time);
    }

    // How long after the viewer took the click it showed the host's screen, at `shown`.
    std::expected<Seconds, std::string> clickToPicture(const QDateTime& shown) const {
        const auto taken = clickTaken();
        if (!taken) return std::unexpected("the viewer never logged taking the click on \"Connect\"");
        return Seconds(double(taken->msecsTo(shown)) / 1000.0);
    }

    // When each step of a WebRTC session's way to its picture was logged, in milliseconds after the
    // viewer took the click; a step that was not logged is left out.
    std::vector<std::pair<std::string, double>> webRtcSteps() const {
        const auto taken = clickTaken();
        if (!taken) return {};
        std::vector<std::pair<std::string, double>> steps;
        for (const WebRtcStep& step : kWebRtcSteps) {
            const auto& records = step.byHost ? host : viewer;
            const auto reached = std::ranges::find_if(records, [&](const auto& record) {
                return record.time >= *taken && record.record.contains(step.text);
            });
            if (reached != records.end()) steps.emplace_back(step.counter, double(taken->msecsTo(reached->time)));
        }
        return steps;
    }

    std::string route() const { return lumaris::bench::route(viewer); }
};

// Runs the event loop, so that the instances' consoles are read, until `condition` holds or
// `limit` passes; the time at which the look that found it began.
template <typename Condition>
std::optional<steady_clock::time_point> whenHolds(Condition condition, std::chrono::milliseconds limit) {
    const auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline) {
        QCoreApplication::processEvents();
        const auto looked = steady_clock::now();
        if (condition()) return looked;
        std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
}

// The user and system time that process `pid` has used, all its threads.
std::optional<Seconds> cpuTime(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray text = stat.readAll();
    // The command name, in parentheses, may hold spaces; the fields after it hold none.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) return std::nullopt;
    const double ticks = double(fields[11].toLongLong() + fields[12].toLongLong());
    return Seconds(ticks / double(sysconf(_SC_CLK_TCK)));
}

// The resident set of process `pid`, in MiB.
std::optional<double> residentMegabytes(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return std::nullopt;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (!line.startsWith("VmRSS:")) continue;
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 2) return fields[1].toDouble() / 1024.0;
    }
    return std::nullopt;
}

// Whether two looks at the patch show different frames of its animation, whose colours step far
// further than a codec moves them.
bool differ(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))}) >
           kCodedTolerance;
}

// Paints the host's patch a new colour every 1/60 s while it lives, as a video changes a screen.
class Animation {
public:
    explicit Animation(ColourPatch& patch)
        : thread_([&patch](std::stop_token stop) {
              auto next = steady_clock::now();
              for (std::uint32_t frame = 1; !stop.stop_requested(); ++frame) {
                  patch.paint(qRgb(int(frame * 97 % 256), int(frame * 151 % 256), int(frame * 59 % 256)));
                  next += std::chrono::microseconds(16'667);
                  std::this_thread::sleep_until(next);
              }
          }) {}

private:
    std::jthread thread_;
};

// What one session showed: when the host's screen appeared, and where the viewer shows the host's
// patch.
struct Shown {
    QDateTime at;
    QRect patch;
};

// Over an interval of streaming: each instance's CPU, in percent of one core, and how many
// different frames per second the viewer showed.
struct Load {
    double host = 0;
    double viewer = 0;
    double frameRate = 0;
};

// The service double, and a host and a viewer signed in with the same account: brought up once
// per run, so that a run signs in once. The viewer starts anew for each session, with the path's
// connection mode, and a session ends as a person ends it: the viewer quits.
class TwoInstances {
public:
    // The pair, or why it cannot run here.
    static std::expected<TwoInstances*, std::string> get() {
        static std::optional<std::expected<void, std::string>> brought;
        if (!brought) {
            current().reset(new TwoInstances);
            brought = current()->bringUp();
        }
        if (!*brought) return std::unexpected(brought->error());
        return current().get();
    }

    // Ends the instances and the double, while the Qt application that they rely on still runs.
    static void end() { current().reset(); }

    // Lets the program's STUN server names lead to a STUN server that answers, or to none (their
    // lookup fails, as where no name service is reachable). Both instances read the names anew
    // for each connection.
    std::expected<void, std::string> setStunAnswering(bool answering) {
        if (answering && !stun_) {
            stun_ = std::make_unique<QProcess>();
            stun_->setProcessChannelMode(QProcess::MergedChannels);
            stun_->start(
                QStringLiteral("turnserver"),
                {"--stun-only", "-L", kPublicStunAddress, "-p", "19302", "--no-cli", "--no-tls", "--no-dtls", "-n",
                 "--log-file", "stdout", "--simple-log", "--db", directory_.filePath(QStringLiteral("turndb")),
                 "--pidfile", directory_.filePath(QStringLiteral("turnserver.pid"))});
            const bool listening = waitUntil(
                [&] {
                    return QProcess::execute(
                               QStringLiteral("sh"),
                               {"-c", QStringLiteral("ss -Hlun src %1:19302 | grep -q .").arg(kPublicStunAddress)}) ==
                           0;
                },
                10s);
            if (!listening) return std::unexpected("coturn's turnserver did not start");
        }
        // Rewritten in place: the instances see the file through a bind mount of its inode.
        QFile hosts(hostsFile());
        if (!hosts.open(QIODevice::WriteOnly | QIODevice::Truncate)) return std::unexpected("no hosts file");
        QByteArray text = systemHosts_;
        if (answering) text += (kPublicStunAddress + u' ' + kStunNames.join(u' ') + u'\n').toLatin1();
        if (hosts.write(text) != text.size()) return std::unexpected("the hosts file could not be written");
        return {};
    }

    // Starts the viewer in `mode`, clicks "Connect" under the host and waits until it shows the
    // host's screen.
    std::expected<Shown, std::string> connect(const QString& mode) {
        // A session that failed half-way may have left the viewer running.
        viewer_->stop();
        sessionStart_ = QDateTime::currentDateTime();
        if (!patch_->paint(kMarked)) return std::unexpected("the host's display does not answer");
        viewer_->setPreference(QStringLiteral("connectionMode"), mode);
        // A sanitizer build confined to a few busy processors can take minutes to start.
        if (!viewer_->start() || !viewer_->printed(kRegistered, 180s))
            return std::unexpected("the viewer did not come back signed in");
        if (!viewerScreen_) viewerScreen_ = ScreenReader::open(viewer_->display().toStdString());
        if (!viewerScreen_) return std::unexpected("the viewer's display does not answer");
        std::optional<QPoint> button;
        if (!waitUntil([&] { return (button = connectButtonOf(viewerScreen_->read())).has_value(); }, 60s))
            return std::unexpected("the viewer never offered to connect to the host");
        if (patchOn(viewerScreen_->read(), kMarked)) return std::unexpected("the viewer shows the patch's colour");
        // The viewer takes the click while xdotool is still running: the time counts from then.
        const QDateTime clickSent = QDateTime::currentDateTime();
        const auto sent = steady_clock::now();
        if (!viewer_->click(*button)) return std::unexpected("the click on \"Connect\" failed");
        std::optional<QPoint> centre;
        const auto shown =
            whenHolds([&] { return (centre = patchOn(viewerScreen_->read(), kMarked)).has_value(); }, 90s);
        if (!shown) return std::unexpected("the viewer never showed the host's screen");
        return Shown{clickSent.addMSecs(std::chrono::duration_cast<std::chrono::milliseconds>(*shown - sent).count()),
                     QRect(*centre - QPoint(4, 4), QSize(8, 8))};
    }

    // The median time from painting the host's patch in a new colour until the viewer shows that
    // colour at `shownAt`.
    std::expected<Seconds, std::string> visibleDelay(QRect shownAt) {
        std::vector<Seconds> delays;
        for (int sample = 0; sample < kDelaySamples; ++sample) {
            const QRgb colour = sample % 2 == 0 ? kChanged : kMarked;
            const auto painted = steady_clock::now();
            if (!patch_->paint(colour)) return std::unexpected("the host's display does not answer");
            const auto seen = whenHolds(
                [&] {
                    const QImage shown = viewerScreen_->read(shownAt);
                    return centreOfFill(shown, colour, shown.width(), {}, kCodedTolerance).has_value();
                },
                10s);
            if (!seen) return std::unexpected("the viewer never showed a change of the host's screen");
            delays.push_back(*seen - painted);
            // Off the beat of the host's capture, so that the samples do not all meet it alike.
            std::this_thread::sleep_for(std::chrono::milliseconds(97 + 31 * sample));
        }
        std::ranges::nth_element(delays, delays.begin() + kDelaySamples / 2);
        return delays[kDelaySamples / 2];
    }

    // Changes the host's patch every frame for `span` and measures each instance's CPU and the
    // frames that the viewer shows at `shownAt` meanwhile.
    std::expected<Load, std::string> stream(std::chrono::milliseconds span, QRect shownAt) {
        const auto started = steady_clock::now();
        const auto hostBefore = cpuTime(host_->processId());
        const auto viewerBefore = cpuTime(viewer_->processId());
        int frames = 0;
        {
            const Animation animation(*patch_);
            std::optional<QRgb> last;
            whenHolds(
                [&] {
                    const QImage shown = viewerScreen_->read(shownAt);
                    if (shown.isNull()) return false;
                    const QRgb colour = shown.pixel(shown.rect().center());
                    if (last && differ(*last, colour)) ++frames;
                    last = colour;
                    return false;
                },
                span);
        }
        const auto hostAfter = cpuTime(host_->processId());
        const auto viewerAfter = cpuTime(viewer_->processId());
        const Seconds elapsed = steady_clock::now() - started;
        if (!hostBefore || !viewerBefore || !hostAfter || !viewerAfter)
            return std::unexpected("an instance ended while it streamed");
        return Load{.host = 100 * (*hostAfter - *hostBefore) / elapsed,
                    .viewer = 100 * (*viewerAfter - *viewerBefore) / elapsed,
                    .frameRate = frames / elapsed.count()};
    }

    // The host's resident memory, once the host has had `settle` to let go of what a session held.
    std::optional<double> hostResidentMegabytes(std::chrono::milliseconds settle) {
        waitUntil([] { return false; }, settle);
        return residentMegabytes(host_->processId());
    }

    // Quits the viewer; the host's side of the session ends with it.
    std::expected<void, std::string> leave() {
        if (!viewer_->stop())
            return std::unexpected("the viewer did not quit cleanly:\n" + viewer_->console().right(4000).toStdString());
        return {};
    }

    // The last session as the two instances logged it, once the viewer has quit.
    SessionLog lastSession() const {
        const auto since = [&](const QString& logs) {
            auto records = app::testing::timedClientLogRecords(logs);
            std::erase_if(records, [&](const auto& record) { return record.time < sessionStart_; });
            return records;
        };
        return {.viewer = since(viewer_->logDirectory()), .host = since(host_->logDirectory())};
    }

private:
    TwoInstances() = default;

    static std::unique_ptr<TwoInstances>& current() {
        static std::unique_ptr<TwoInstances> instances;
        return instances;
    }

    std::expected<void, std::string> bringUp() {
        if (!lumaris::testing::XvfbServer::find_program("Xvfb")) return std::unexpected("Xvfb is needed");
        if (!program::testing::inPrivateNetwork())
            return std::unexpected("a network namespace of its own (root) is needed");
        for (const char* tool : {"xdotool", "curl", "xdg-open"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                return std::unexpected(std::string(tool) + " is needed");
        }
        // The host shares the screen of its own X server, which this program paints.
        qunsetenv("LUMARIS_SYNTHETIC_DISPLAY");
        // Each with a sound server of its own: the host shares its sound with its screen.
        const auto hostSound = platform::testing::PulseServer::start(hostSound_);
        const auto viewerSound = platform::testing::PulseServer::start(viewerSound_);
        if (!hostSound || !viewerSound) return std::unexpected("pulseaudio is needed");
        const auto screen = hostScreenSize();
        if (!screen) return std::unexpected(screen.error());
        auto pair = InstancePair::make(directory_);
        if (!pair) return std::unexpected(pair.error());
        service_ = std::move(pair->service);
        host_ = std::move(pair->host);
        viewer_ = std::move(pair->viewer);
        host_->setScreenSize(*screen);
        // The STUN server's address, and each instance's own view of the host names, which the run
        // changes between benchmarks.
        if (std::system(("ip addr add " + kPublicStunAddress.toStdString() + "/32 dev lo").c_str()) != 0)
            return std::unexpected("the STUN server's address could not be added");
        QFile systemHosts(QStringLiteral("/etc/hosts"));
        if (!systemHosts.open(QIODevice::ReadOnly)) return std::unexpected("/etc/hosts cannot be read");
        systemHosts_ = systemHosts.readAll();
        if (!systemHosts_.isEmpty() && !systemHosts_.endsWith('\n')) systemHosts_ += '\n';
        if (const auto written = setStunAnswering(false); !written) return written;
        const QStringList ownHosts{QStringLiteral("unshare"),
                                   QStringLiteral("--mount"),
                                   QStringLiteral("sh"),
                                   QStringLiteral("-c"),
                                   QStringLiteral("mount --bind \"$0\" /etc/hosts && exec \"$@\""),
                                   hostsFile()};
        host_->setLauncher(ownHosts);
        viewer_->setLauncher(ownHosts);
        host_->setVariable(QStringLiteral("PULSE_SERVER"), QString::fromStdString(*hostSound));
        viewer_->setVariable(QStringLiteral("PULSE_SERVER"), QString::fromStdString(*viewerSound));
        if (!host_->signIn()) return std::unexpected("the host did not sign in:\n" + host_->console().toStdString());
        patch_ = ColourPatch::show(host_->display().toStdString(), kPatchArea, kMarked);
        if (!patch_) return std::unexpected("the host's display does not answer");
        if (!hostPublishedGameStream(*service_))
            return std::unexpected("the host never published its GameStream endpoint:\n" +
                                   host_->console().toStdString());
        if (!viewer_->signIn())
            return std::unexpected("the viewer did not sign in:\n" + viewer_->console().toStdString());
        if (!viewer_->stop())
            return std::unexpected("the viewer did not quit cleanly:\n" + viewer_->console().right(4000).toStdString());
        return {};
    }

    static std::optional<QPoint> patchOn(const QImage& screen, QRgb colour) {
        return centreOfFill(screen, QColor(colour), kPatchShownWidth, {}, kCodedTolerance);
    }

    QString hostsFile() const { return directory_.filePath(QStringLiteral("hosts")); }

    QTemporaryDir directory_;
    QByteArray systemHosts_;
    std::unique_ptr<QProcess> stun_;
    platform::testing::PulseServer hostSound_;
    platform::testing::PulseServer viewerSound_;
    std::unique_ptr<app::testing::DevServiceProcess> service_;
    std::unique_ptr<ProgramInstance> host_;
    std::unique_ptr<ProgramInstance> viewer_;
    std::unique_ptr<ColourPatch> patch_;
    std::unique_ptr<ScreenReader> viewerScreen_;
    QDateTime sessionStart_;
};

benchmark::Counter average(double value) {
    return benchmark::Counter(value, benchmark::Counter::kAvgIterations);
}

// One session on the path of `mode` per iteration, with the delay of a visible change and the
// frame rate of a changing screen; on WebRTC also when each step to the picture was reached.
std::expected<void, std::string> session(benchmark::State& state, TwoInstances& instances, const QString& mode) {
    const auto shown = instances.connect(mode);
    if (!shown) return std::unexpected(shown.error());
    waitUntil([] { return false; }, kSettle);
    const auto delay = instances.visibleDelay(shown->patch);
    if (!delay) return std::unexpected(delay.error());
    state.counters["delay_ms"] = average(1000 * delay->count());
    const auto load = instances.stream(kStreamed, shown->patch);
    if (!load) return std::unexpected(load.error());
    state.counters["host_cpu_%"] = average(load->host);
    state.counters["viewer_cpu_%"] = average(load->viewer);
    state.counters["fps"] = average(load->frameRate);
    if (const auto left = instances.leave(); !left) return left;
    const SessionLog log = instances.lastSession();
    const auto sinceClick = log.clickToPicture(shown->at);
    if (!sinceClick) return std::unexpected(sinceClick.error());
    state.SetIterationTime(sinceClick->count());
    if (mode == QStringLiteral("webrtc")) {
        for (const auto& [counter, milliseconds] : log.webRtcSteps()) state.counters[counter] = average(milliseconds);
    }
    return {};
}

// One session on the viewer's default settings per iteration: its first picture only, labelled
// with what carried it, which a failure names too.
std::expected<void, std::string> firstPicture(benchmark::State& state, TwoInstances& instances) {
    const auto shown = instances.connect(QStringLiteral("auto"));
    const auto left = instances.leave();
    const SessionLog log = instances.lastSession();
    if (!shown) return std::unexpected(shown.error() + " (" + log.route() + ")");
    if (!left) return left;
    const auto sinceClick = log.clickToPicture(shown->at);
    if (!sinceClick) return std::unexpected(sinceClick.error());
    state.SetIterationTime(sinceClick->count());
    state.SetLabel(log.route());
    return {};
}

// Ends the run of `state` with `message`; the library reads the message after the run, so it is
// kept until the program ends.
void skip(benchmark::State& state, std::string message) {
    static std::deque<std::string> messages;
    state.SkipWithError(messages.emplace_back(std::move(message)).c_str());
}

// Runs `oneSession` (state, instances) once per iteration.
template <typename Session>
void runEachSession(benchmark::State& state, Session oneSession, bool stunAnswering = false) {
    const auto instances = TwoInstances::get();
    if (!instances) {
        skip(state, instances.error());
        return;
    }
    if (const auto set = (*instances)->setStunAnswering(stunAnswering); !set) {
        skip(state, set.error());
        return;
    }
    for (auto _ : state) {
        if (const auto done = oneSession(state, **instances); !done) {
            skip(state, done.error());
            (*instances)->leave();
            break;
        }
    }
}

void runSessions(benchmark::State& state, const QString& mode, bool stunAnswering = false) {
    runEachSession(
        state, [&](benchmark::State& s, TwoInstances& instances) { return session(s, instances, mode); },
        stunAnswering);
}

void BM_WebRtcConnectToFirstPicture(benchmark::State& state) {
    runSessions(state, QStringLiteral("webrtc"));
}
void BM_WebRtcConnectToFirstPictureWithStun(benchmark::State& state) {
    runSessions(state, QStringLiteral("webrtc"), true);
}
void BM_GameStreamConnectToFirstPicture(benchmark::State& state) {
    runSessions(state, QStringLiteral("gamestream"));
}
// The viewer's default connection mode and codec, as a person has them.
void BM_DefaultSettingsConnectToFirstPicture(benchmark::State& state) {
    runEachSession(state, firstPicture);
}
// An always-on host over `kServedSessions` sessions, taking turns on the two paths: its resident
// memory after each, taken once the host has let go of the session. The first session of each
// path loads what that path needs once (codecs, the native host), so growth is counted from after
// the first two; the whole series is printed.
constexpr int kServedSessions = 10;
constexpr auto kAfterSession = 10s;

void BM_HostMemoryOverSessions(benchmark::State& state) {
    const auto instances = TwoInstances::get();
    if (!instances) {
        skip(state, instances.error());
        return;
    }
    for (auto _ : state) {
        std::vector<double> resident;
        for (int served = 0; served < kServedSessions; ++served) {
            const auto shown =
                (*instances)->connect(served % 2 == 1 ? QStringLiteral("gamestream") : QStringLiteral("webrtc"));
            const auto left = shown ? (*instances)->leave() : std::expected<void, std::string>{};
            if (!shown || !left) {
                skip(state, shown ? left.error() : shown.error());
                (*instances)->leave();
                return;
            }
            const auto megabytes = (*instances)->hostResidentMegabytes(kAfterSession);
            if (!megabytes) {
                skip(state, "the host ended");
                return;
            }
            resident.push_back(*megabytes);
            std::fprintf(stderr, "host resident after session %d: %.1f MiB\n", served + 1, *megabytes);
        }
        state.counters["host_rss_after_first_MiB"] = resident.front();
        state.counters["host_rss_after_both_paths_MiB"] = resident[1];
        state.counters["host_rss_after_last_MiB"] = resident.back();
        state.counters["growth_MiB"] = resident.back() - resident[1];
    }
}

// A session takes many seconds: one per run unless --benchmark_repetitions asks for more.
BENCHMARK(BM_WebRtcConnectToFirstPicture)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebRtcConnectToFirstPictureWithStun)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GameStreamConnectToFirstPicture)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefaultSettingsConnectToFirstPicture)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostMemoryOverSessions)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace lumaris::bench

// The Qt application lives for the whole run, and the instances end before it does.
int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const int status = lumaris::bench::runBenchmarks(argc, argv);
    lumaris::bench::TwoInstances::end();
    return status;
}
