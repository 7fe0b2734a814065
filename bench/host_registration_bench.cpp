// How long host mode takes from its start until the service's "Registered" (the home screen's
// "Registering…" ends there) on a LAN without a UPnP gateway: host mode as the application composes
// it, with the real native GameStream host of liblumaris_native behind the program's host channel
// and the service double, in a network and mount namespace of this program's own (root). The LAN
// is one veth with a default route through a gateway that nobody holds, so no SSDP search is ever
// answered. The STUN server names lead to a STUN server on the LAN that answers (a LAN whose
// internet works), to an address behind that gateway (STUN blocked), or nowhere: their lookup then
// waits for a name server that never answers. Goal: 1 s or less. Beside it: when a registration
// first carried the GameStream endpoint ("published_s"), and how often the native host outlived
// the start's wait for it ("late").

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "await_task.hpp"
#include "gamestream_host_plugin.hpp"
#include "host_service_harness.hpp"
#include "smoke_run.hpp"

namespace {

using namespace std::chrono_literals;
using lumaris::app::HostStatus;
using lumaris::app::testing::waitUntil;

constexpr char kLanAddress[] = "10.77.0.1";
// Reached only through the gateway that nobody holds.
constexpr char kUnreachableAddress[] = "192.0.2.1";
const QByteArray kStunNames = "stun.l.google.com stun1.l.google.com";

// What the STUN server names lead to; the argument of the benchmark.
enum class Lan { StunAnswers = 0, StunBlocked = 1, NameServerSilent = 2 };

// The namespaces are entered during static initialisation, while the process has one thread, so
// that every thread and child shares them. /etc/hosts is this program's own file from then on.
std::string g_hostsFile;

bool enterOwnNetwork() {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    char pattern[] = "/tmp/lumaris-registration-hosts-XXXXXX";
    const int descriptor = mkstemp(pattern);
    if (descriptor < 0) return false;
    close(descriptor);
    g_hostsFile = pattern;
    const std::string configure = std::string("cp /etc/hosts ") + pattern +
                                  " && ip link set lo up && ip link add lan0 type veth peer name lan1 && "
                                  "ip addr add 10.77.0.1/24 dev lan0 && ip link set lan0 up && ip link set lan1 up && "
                                  "ip route add default via 10.77.0.254";
    return std::system(configure.c_str()) == 0 && mount(pattern, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
}

const bool g_inOwnNetwork = enterOwnNetwork();
// The host captures on the synthetic display, never on a real session. Set while the process has
// one thread, as the environment must be.
const bool g_syntheticDisplay = setenv("LUMARIS_SYNTHETIC_DISPLAY", "1", 1) == 0;

QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "host_registration_bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// A STUN server on the LAN, started once, and the hosts file naming it, an unreachable address, or
// nothing.
class StunOnTheLan {
public:
    bool lead(Lan lan) {
        if (lan == Lan::StunAnswers && !server_) {
            server_.emplace();
            server_->start(
                QStringLiteral("turnserver"),
                {"--stun-only", "-L", kLanAddress, "-p", "19302", "--no-cli", "--no-tls", "--no-dtls", "-n",
                 "--log-file", "stdout", "--simple-log", "--db", directory_.filePath(QStringLiteral("turndb")),
                 "--pidfile", directory_.filePath(QStringLiteral("turnserver.pid"))});
            const auto listening = [] {
                return QProcess::execute(
                           QStringLiteral("sh"),
                           {"-c", QStringLiteral("ss -Hlun src %1:19302 | grep -q .").arg(kLanAddress)}) == 0;
            };
            if (!waitUntil(listening, 10s)) return false;
        }
        QFile hosts(QString::fromStdString(g_hostsFile));
        if (!hosts.open(QIODevice::ReadOnly)) return false;
        if (original_.isEmpty()) original_ = hosts.readAll();
        hosts.close();
        // Rewritten in place: /etc/hosts is a bind mount of this very inode.
        if (!hosts.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
        QByteArray text = original_;
        if (lan == Lan::StunAnswers) text += QByteArray("\n") + kLanAddress + ' ' + kStunNames + '\n';
        if (lan == Lan::StunBlocked) text += QByteArray("\n") + kUnreachableAddress + ' ' + kStunNames + '\n';
        return hosts.write(text) == text.size();
    }

    ~StunOnTheLan() {
        if (!server_) return;
        server_->terminate();
        server_->waitForFinished(5000);
    }

private:
    QTemporaryDir directory_;
    std::optional<QProcess> server_;
    QByteArray original_;
};

StunOnTheLan& stun() {
    static StunOnTheLan lan;
    return lan;
}

// The program's side of the host channel as the program composes it: each host command runs on
// its serial host queue, off the main loop, through its bridge to liblumaris_native.
class ProgramHostSide {
public:
    explicit ProgramHostSide(lumaris::engine::BinaryMessenger messenger)
        : plugin_(std::move(messenger), {queue_, bridge_}) {}

    bool loaded() { return bridge_.loadIfNeeded().has_value(); }

private:
    lumaris::program::MacOSGameStreamHostNativeBridge bridge_{lumaris::program::frameworksHostCommandLoader(
        QFileInfo(QStringLiteral(LUMARIS_NATIVE_LIBRARY_PATH)).absolutePath())};
    lumaris::program::HostCommandQueue queue_;
    lumaris::program::MacOSGameStreamHostPlugin plugin_;
};

// The harness's clock follows real time here, as the program's does, so that the start's wait for
// the native host, reconnect delays and monitors run out as they would.
class ClockInRealTime {
public:
    explicit ClockInRealTime(lumaris::app::testing::FakeClock& clock) {
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this, &clock] {
            const auto now = std::chrono::steady_clock::now();
            const auto step = std::chrono::duration_cast<std::chrono::milliseconds>(now - followed_);
            followed_ += step;
            clock.advance(step);
        });
        timer_.start(5ms);
    }

private:
    QTimer timer_;
    std::chrono::steady_clock::time_point followed_ = std::chrono::steady_clock::now();
};

bool carriesEndpoint(const QJsonObject& registration) {
    return registration.value(u"gamestream_port") == 47989;
}

// From the start of host mode until the host screen's state leaves "Registering…".
void BM_HostModeStartUntilRegistered(benchmark::State& state) {
    application();
    if (!g_inOwnNetwork) {
        state.SkipWithError("a network namespace of its own (root) is needed");
        return;
    }
    if (!stun().lead(static_cast<Lan>(state.range(0)))) {
        state.SkipWithError("coturn's turnserver or the hosts file is not usable");
        return;
    }
    lumaris::app::testing::HostServiceHarness h;
    const bool serviceStarted = h.start();
    // The channel has one handler: the scripted host's goes first.
    h.gameStream.reset();
    ProgramHostSide program(h.messenger.hostSide());
    if (!serviceStarted || !program.loaded()) {
        state.SkipWithError("the service double or liblumaris_native did not come up");
        return;
    }
    const ClockInRealTime realTime(h.clock);
    double published = 0;
    double late = 0;
    for (auto _ : state) {
        // Host mode and its signaling client afresh, as the program starts them: a client's
        // reconnect delay grows with every reconnect within 30 s, and publishing a late endpoint
        // is one.
        h.useSignalingServer(h.service->tlsBaseUrl());
        h.service->clearSignalingFrames();
        const auto begun = std::chrono::steady_clock::now();
        auto starting = h.host->startHosting(lumaris::app::HostMode::Local);
        const bool registered = waitUntil([&] { return h.host->hostState().status == HostStatus::Waiting; }, 30s);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begun;
        const bool started = lumaris::app::testing::waitWithin(std::move(starting), 30s).value_or(false);
        const bool lateAtFirst = !carriesEndpoint(h.registrations().value(0));
        const bool withEndpoint = waitUntil(
            [&] {
                const auto registrations = h.registrations();
                return std::ranges::any_of(registrations, carriesEndpoint);
            },
            30s);
        const std::chrono::duration<double> tookToPublish = std::chrono::steady_clock::now() - begun;
        h.stopHosting();
        waitUntil([&] { return h.host->hostState().status == HostStatus::Idle; });
        if (!registered || !started || !withEndpoint) {
            state.SkipWithError("host mode did not register and publish its GameStream endpoint");
            return;
        }
        state.SetIterationTime(took.count());
        published += tookToPublish.count();
        late += lateAtFirst ? 1 : 0;
    }
    state.counters["published_s"] = benchmark::Counter(published, benchmark::Counter::kAvgIterations);
    state.counters["late"] = benchmark::Counter(late, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_HostModeStartUntilRegistered)
    ->ArgName("lan")
    ->Arg(static_cast<int>(Lan::StunAnswers))
    ->Arg(static_cast<int>(Lan::StunBlocked))
    ->Arg(static_cast<int>(Lan::NameServerSilent))
    ->UseManualTime()
    ->Iterations(lumaris::bench::smokeRun() ? 1 : 3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
