#include "two_instances.hpp"

#include <unistd.h>

#include <QFile>
#include <QSize>
#include <QStandardPaths>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "await_task.hpp"
#include "every_frame.hpp"
#include "instance_pair.hpp"
#include "private_network.hpp"
#include "screen_match.hpp"
#include "xvfb_server.hpp"

namespace lumaris::bench {
namespace {

using app::testing::waitUntil;
using program::testing::centreOfFill;
using program::testing::connectButtonOf;
using program::testing::hostPublishedGameStream;
using program::testing::InstancePair;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

// The host's patch, in colours that nothing else on either screen shows; where it lies on the
// host's screen, and the least width of it that counts as shown.
constexpr QRgb kMarked = 0xffff00ffu;
constexpr QRgb kChanged = 0xff00ff00u;
const QRect kPatchArea(40, 560, 240, 180);
constexpr int kPatchShownWidth = 60;
// How far a colour may drift through the encoder, the decoder and their colour conversions.
constexpr int kCodedTolerance = 48;
// How many painted changes the delay figure takes the median of.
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

}  // namespace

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

std::optional<QDateTime> SessionLog::clickTaken() const {
    const auto taken =
        std::ranges::find_if(viewer, [](const auto& record) { return record.record.contains(kClickTaken); });
    return taken == viewer.end() ? std::nullopt : std::optional(taken->time);
}

std::expected<Seconds, std::string> SessionLog::clickToPicture(const QDateTime& shown) const {
    const auto taken = clickTaken();
    if (!taken) return std::unexpected("the viewer never logged taking the click on \"Connect\"");
    return Seconds(double(taken->msecsTo(shown)) / 1000.0);
}

std::vector<std::pair<std::string, double>> SessionLog::webRtcSteps() const {
    const auto taken = clickTaken();
    if (!taken) return {};
    std::vector<std::pair<std::string, double>> steps;
    for (const WebRtcStep& step : kWebRtcSteps) {
        const auto& records = step.byHost ? host : viewer;
        const auto reached = std::ranges::find_if(
            records, [&](const auto& record) { return record.time >= *taken && record.record.contains(step.text); });
        if (reached != records.end()) steps.emplace_back(step.counter, double(taken->msecsTo(reached->time)));
    }
    return steps;
}

namespace {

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

// Where the viewer shows the host's patch in `colour`.
std::optional<QPoint> patchOn(const QImage& screen, QRgb colour) {
    return centreOfFill(screen, QColor(colour), kPatchShownWidth, {}, kCodedTolerance);
}

}  // namespace

std::expected<TwoInstances*, std::string> TwoInstances::get() {
    static std::optional<std::expected<void, std::string>> brought;
    if (!brought) {
        current().reset(new TwoInstances);
        brought = current()->bringUp();
    }
    if (!*brought) return std::unexpected(brought->error());
    return current().get();
}

void TwoInstances::end() {
    current().reset();
}

std::expected<void, std::string> TwoInstances::setStunAnswering(bool answering) {
    if (answering && !stun_) {
        stun_ = std::make_unique<QProcess>();
        stun_->setProcessChannelMode(QProcess::MergedChannels);
        stun_->start(QStringLiteral("turnserver"),
                     {"--stun-only", "-L", kPublicStunAddress, "-p", "19302", "--no-cli", "--no-tls", "--no-dtls", "-n",
                      "--log-file", "stdout", "--simple-log", "--db", directory_.filePath(QStringLiteral("turndb")),
                      "--pidfile", directory_.filePath(QStringLiteral("turnserver.pid"))});
        const bool listening = waitUntil(
            [&] {
                return QProcess::execute(
                           QStringLiteral("sh"),
                           {"-c", QStringLiteral("ss -Hlun src %1:19302 | grep -q .").arg(kPublicStunAddress)}) == 0;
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

std::expected<Shown, std::string> TwoInstances::connect(const QString& mode) {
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
    const auto shown = whenHolds([&] { return (centre = patchOn(viewerScreen_->read(), kMarked)).has_value(); }, 90s);
    if (!shown) return std::unexpected("the viewer never showed the host's screen");
    return Shown{clickSent.addMSecs(std::chrono::duration_cast<std::chrono::milliseconds>(*shown - sent).count()),
                 QRect(*centre - QPoint(4, 4), QSize(8, 8))};
}

std::expected<Seconds, std::string> TwoInstances::visibleDelay(QRect shownAt) {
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

std::expected<Load, std::string> TwoInstances::stream(std::chrono::milliseconds span, QRect shownAt) {
    const auto started = steady_clock::now();
    const auto hostBefore = cpuTime(host_->processId());
    const auto viewerBefore = cpuTime(viewer_->processId());
    int frames = 0;
    {
        // A new colour every frame, stepping far further than a codec moves colours.
        const EveryFrame animation([&patch = *patch_](std::uint32_t frame) {
            patch.paint(qRgb(int(frame * 97 % 256), int(frame * 151 % 256), int(frame * 59 % 256)));
        });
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

std::optional<double> TwoInstances::hostResidentMegabytes(std::chrono::milliseconds settle) {
    waitUntil([] { return false; }, settle);
    return residentMegabytes(host_->processId());
}

std::expected<void, std::string> TwoInstances::leave() {
    if (!viewer_->stop())
        return std::unexpected("the viewer did not quit cleanly:\n" + viewer_->console().right(4000).toStdString());
    return {};
}

SessionLog TwoInstances::lastSession() const {
    const auto since = [&](const QString& logs) {
        auto records = app::testing::timedClientLogRecords(logs);
        std::erase_if(records, [&](const auto& record) { return record.time < sessionStart_; });
        return records;
    };
    return {.viewer = since(viewer_->logDirectory()), .host = since(host_->logDirectory())};
}

std::unique_ptr<TwoInstances>& TwoInstances::current() {
    static std::unique_ptr<TwoInstances> instances;
    return instances;
}

std::expected<void, std::string> TwoInstances::bringUp() {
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
        return std::unexpected("the host never published its GameStream endpoint:\n" + host_->console().toStdString());
    if (!viewer_->signIn()) return std::unexpected("the viewer did not sign in:\n" + viewer_->console().toStdString());
    if (!viewer_->stop())
        return std::unexpected("the viewer did not quit cleanly:\n" + viewer_->console().right(4000).toStdString());
    return {};
}

}  // namespace lumaris::bench
