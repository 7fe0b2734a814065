// How long host mode takes from its start until the service's "Registered" (the home screen's
// "Registering…" ends there) on a LAN without a UPnP gateway: host mode as the application composes
// it, with the real native GameStream host of liblumaris_native and the service double, in a
// network and mount namespace of this program's own (root). The LAN is one veth with a default
// route through a gateway that nobody holds, so no SSDP search is ever answered. The STUN server
// names lead either to a STUN server on the LAN that answers (a LAN whose internet works), or
// nowhere: their lookup then waits for a name server that never answers. Goal: 1 s or less.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "await_task.hpp"
#include "host_service_harness.hpp"
#include "native_host_relay.hpp"
#include "smoke_run.hpp"

namespace {

using namespace std::chrono_literals;
using lumaris::app::HostStatus;
using lumaris::app::testing::waitUntil;

constexpr char kLanAddress[] = "10.77.0.1";
const QByteArray kStunNames = "stun.l.google.com stun1.l.google.com";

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

QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "host_registration_bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// A STUN server on the LAN, started once, and the hosts file naming it or not.
class StunOnTheLan {
public:
    bool answer(bool answering) {
        if (answering && !server_) {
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
        if (answering) text += QByteArray("\n") + kLanAddress + ' ' + kStunNames + '\n';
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

// From the start of host mode until the host screen's state leaves "Registering…".
void BM_HostModeStartUntilRegistered(benchmark::State& state) {
    application();
    if (!g_inOwnNetwork) {
        state.SkipWithError("a network namespace of its own (root) is needed");
        return;
    }
    const bool stunAnswers = state.range(0) != 0;
    if (!stun().answer(stunAnswers)) {
        state.SkipWithError("coturn's turnserver or the hosts file is not usable");
        return;
    }
    lumaris::app::testing::HostServiceHarness h;
    if (!h.start() || !lumaris::app::testing::relayToNativeHost(*h.gameStream)) {
        state.SkipWithError("the service double or liblumaris_native did not come up");
        return;
    }
    for (auto _ : state) {
        const auto begun = std::chrono::steady_clock::now();
        auto starting = h.host->startHosting(lumaris::app::HostMode::Local);
        const bool registered = waitUntil([&] { return h.host->hostState().status == HostStatus::Waiting; }, 30s);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begun;
        const bool started = lumaris::app::testing::waitWithin(std::move(starting), 30s).value_or(false);
        const bool published = h.host->gameStreamEndpoint().has_value();
        h.stopHosting();
        waitUntil([&] { return h.host->hostState().status == HostStatus::Idle; });
        if (!registered || !started || !published) {
            state.SkipWithError("host mode did not register with its GameStream endpoint");
            return;
        }
        state.SetIterationTime(took.count());
    }
}

BENCHMARK(BM_HostModeStartUntilRegistered)
    ->ArgName("stun_answers")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(lumaris::bench::smokeRun() ? 1 : 3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
