/*
 * Builds a small internet from Linux network namespaces: the test's own namespace is the public
 * side, and each of two sites has a gateway namespace doing NAT and a LAN namespace behind it. The
 * create() call puts the public addresses on the loopback, starts the STUN servers and then adds
 * both sites; after that, launcher() gives the command prefix that places a program in a site's
 * LAN. A namespace is reached through the process id of the child that holds it, so the children
 * kept in sites_ must run as long as the network is used. Shell helpers record a test failure
 * themselves and also report it to the caller.
 */
#include "simulated_internet.hpp"

#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <csignal>

#include "private_network.hpp"

namespace lumaris::program::testing {
namespace {

// Bounds one wait, not a whole operation: in becomes() a probe begun just before the deadline
// still gets its own full limit.
constexpr int kCommandLimitMs = 10'000;
// One server process listens on both addresses. The hosts file below spells them out again, so the
// two must change together.
const QString kStunAddresses[2] = {QStringLiteral("11.0.0.2"), QStringLiteral("11.0.0.3")};
// The names the program's built-in STUN servers have, on the two STUN servers here.
const QString kHostsFile = QStringLiteral(
    "127.0.0.1 localhost\n"
    "11.0.0.2 stun.l.google.com stun2.l.google.com\n"
    "11.0.0.3 stun1.l.google.com\n");

// Returns null after recording a failure, so callers must check the result. Output channels are
// merged, which means that what a caller reads may also hold error text.
std::unique_ptr<QProcess> startChild(const QString& program, const QStringList& arguments) {
    auto child = std::make_unique<QProcess>();
    child->setProcessChannelMode(QProcess::MergedChannels);
    // A test that crashes must not leave namespaces or servers behind.
    child->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    child->start(program, arguments);
    if (!child->waitForStarted(kCommandLimitMs)) {
        ADD_FAILURE() << program.toStdString() << " did not start: " << child->errorString().toStdString();
        return nullptr;
    }
    return child;
}

// Asks first and kills only when the limit has passed. A null or already ended child is a no-op,
// which lets the destructor run on a half-built network.
void endChild(std::unique_ptr<QProcess>& child) {
    if (!child || child->state() == QProcess::NotRunning) return;
    child->terminate();
    if (!child->waitForFinished(kCommandLimitMs)) {
        child->kill();
        child->waitForFinished(kCommandLimitMs);
    }
}

// A process that holds a network namespace of its own for as long as it runs.
std::unique_ptr<QProcess> holdNamespace() {
    // Both unshare and the shell replace themselves by exec, so the process id that QProcess knows
    // stays that of the process inside the new namespace. The nsenter and "ip link set ... netns"
    // calls rely on that id.
    auto holder = startChild(QStringLiteral("unshare"),
                             {"--net", "sh", "-c", "ip link set lo up && echo ready && exec sleep infinity"});
    // A started process has not necessarily left the old namespace yet. Without waiting for
    // "ready", a following nsenter could still enter the test's own namespace and configure the
    // wrong network.
    if (holder && !(holder->waitForReadyRead(kCommandLimitMs) && holder->readAll().startsWith("ready"))) {
        ADD_FAILURE() << "no network namespace";
        return nullptr;
    }
    return holder;
}

// Only the network namespace is switched (-n), so the command still sees the same file system,
// including the files written to directory_.
QStringList inNamespace(const QProcess* holder, const QStringList& command) {
    if (holder == nullptr) return command;
    return QStringList{"nsenter", "-t", QString::number(holder->processId()), "-n"} + command;
}

// Runs a shell script in the namespace that `holder` keeps (the test's own when null).
bool run(const QProcess* holder, const QString& script, QString* output = nullptr) {
    // With -e the shell stops at the first failing command, so a script of several lines cannot
    // succeed on the strength of its last line alone.
    const QStringList command = inNamespace(holder, {"sh", "-ec", script});
    QProcess process;
    process.start(command.first(), command.mid(1));
    const bool ended = process.waitForFinished(kCommandLimitMs);
    const QString errors = QString::fromUtf8(process.readAllStandardError());
    // Filled before the result is judged, so the caller's string is overwritten even when the
    // script failed.
    if (output != nullptr) *output = QString::fromUtf8(process.readAllStandardOutput());
    if (ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) return true;
    ADD_FAILURE() << "failed: " << script.toStdString() << "\n" << errors.toStdString();
    return false;
}

// Waits until `script` succeeds, polling, within the command limit.
bool becomes(const QProcess* holder, const QString& script) {
    const QStringList command = inNamespace(holder, {"sh", "-c", script});
    const QDeadlineTimer deadline(kCommandLimitMs);
    // A failed probe is expected here and stays silent; only running out of time counts as a test
    // failure.
    while (!deadline.hasExpired()) {
        QProcess probe;
        probe.start(command.first(), command.mid(1));
        if (probe.waitForFinished(kCommandLimitMs) && probe.exitCode() == 0) return true;
        QThread::msleep(50);
    }
    ADD_FAILURE() << "never true: " << script.toStdString();
    return false;
}

// Site 0 gives "192.168.10." and site 1 "192.168.20.". The trailing dot lets callers append the
// last number: 1 is the gateway, 2 the LAN's single host.
QString sitePrefix(int site) {
    return QStringLiteral("192.168.%1.").arg(10 * (site + 1));
}

}  // namespace

std::unique_ptr<SimulatedInternet> SimulatedInternet::create(NatSite host, NatSite viewer) {
    // No failure is recorded at this point, so the fixture can turn the null result into a skip.
    if (!inPrivateNetwork()) return nullptr;
    // From here on an early return destroys the half-built object, and its destructor takes down
    // whatever was already set up.
    std::unique_ptr<SimulatedInternet> internet(new SimulatedInternet);
    QFile hosts(internet->directory_.filePath(QStringLiteral("hosts")));
    if (!hosts.open(QIODevice::WriteOnly) || hosts.write(kHostsFile.toLatin1()) != kHostsFile.size()) return nullptr;
    hosts.close();
    // Forwarding makes this namespace the router between the two sites. The /32 addresses on the
    // loopback let the service and the STUN servers bind here, and "replace" also succeeds when an
    // address is already present.
    const QString publicSide = QStringLiteral(
                                   "sysctl -qw net.ipv4.ip_forward=1\n"
                                   "ip addr replace %1/32 dev lo\n"
                                   "ip addr replace %2/32 dev lo\n"
                                   "ip addr replace %3/32 dev lo\n")
                                   .arg(QString::fromLatin1(kServiceAddress), kStunAddresses[0], kStunAddresses[1]);
    if (!run(nullptr, publicSide) || !internet->startStun() || !internet->addSite(Side::Host, host) ||
        !internet->addSite(Side::Viewer, viewer)) {
        return nullptr;
    }
    return internet;
}

SimulatedInternet::~SimulatedInternet() {
    // The UPnP daemon runs inside the gateway's namespace, so it ends before the holder. A
    // namespace disappears with its last process and takes its veth ends along, which removes
    // their peers here too; a program still running in a LAN would keep that LAN's namespace
    // alive.
    for (Site& site : sites_) {
        endChild(site.upnp);
        endChild(site.lan);
        endChild(site.gateway);
    }
    endChild(stun_);
    // These routes sit in the test's own namespace, which outlives this object. One left behind
    // would swallow traffic to the next network's site at the same address.
    for (const QString& address : abandonedAddresses_)
        QProcess::execute(QStringLiteral("ip"), {"route", "del", "blackhole", address + QStringLiteral("/32")});
    // Separated by semicolons, so an address that was never added does not keep the others from
    // being removed.
    QProcess::execute(QStringLiteral("sh"),
                      {"-c", QStringLiteral("ip addr del %1/32 dev lo; ip addr del %2/32 dev lo; "
                                            "ip addr del %3/32 dev lo")
                                 .arg(QString::fromLatin1(kServiceAddress), kStunAddresses[0], kStunAddresses[1])});
}

bool SimulatedInternet::startStun() {
    stun_ = startChild(QStringLiteral("turnserver"),
                       {"--stun-only", "-L", kStunAddresses[0], "-L", kStunAddresses[1], "-p", "19302", "--no-cli",
                        "--no-tls", "--no-dtls", "-n", "--log-file", "stdout", "--simple-log", "--db",
                        directory_.filePath(QStringLiteral("turndb")), "--pidfile",
                        directory_.filePath(QStringLiteral("turnserver.pid"))});
    // Started does not mean bound: both addresses must show a UDP listener before a client may
    // ask. The grep turns "some output" into an exit status, since ss succeeds with an empty list
    // as well.
    return stun_ && becomes(nullptr, QStringLiteral("ss -Hlun src %1:19302 | grep -q . && ss -Hlun src %2:19302 | "
                                                    "grep -q .")
                                         .arg(kStunAddresses[0], kStunAddresses[1]));
}

bool SimulatedInternet::addSite(Side side, NatSite behaviour) {
    const int at = index(side);
    const QString n = QString::number(at + 1);
    Site& site = sites_[at];
    site.gateway = holdNamespace();
    site.lan = holdNamespace();
    if (!site.gateway || !site.lan) return false;
    site.publicAddress = QStringLiteral("11.%1.0.2").arg(n);
    const QString lan = sitePrefix(at);
    // Both veth pairs are created here and their ends then pushed into the namespaces. Moving an
    // interface takes it down and clears its addresses, so the moved ends are configured
    // afterwards, from inside.
    const QString links =
        QStringLiteral(
            "ip link add site%1 type veth peer name wan%1\n"
            "ip link set wan%1 netns %2\n"
            "ip addr add 11.%1.0.1/24 dev site%1\n"
            "ip link set site%1 up\n"
            "ip link add lan%1 type veth peer name eth%1\n"
            "ip link set lan%1 netns %2\n"
            "ip link set eth%1 netns %3\n")
            .arg(n, QString::number(site.gateway->processId()), QString::number(site.lan->processId()));
    // Plain masquerade keeps a flow's source port when it is free, so the port a STUN server sees
    // also holds towards the peer. With fully-random each flow gets a port of its own, and the one
    // learnt through STUN is of no use to another peer.
    const QString masquerade = behaviour.mapping == NatMapping::Symmetric ? QStringLiteral("masquerade fully-random")
                                                                          : QStringLiteral("masquerade");
    // Passes unsolicited UDP from any sender to the LAN host. The rule names no port, so the
    // destination port is kept, matching the port-preserving masquerade on the way out. For the
    // other mappings the chain stays empty.
    const QString exposed = behaviour.mapping == NatMapping::FullCone
                                ? QStringLiteral("iifname \"wan%1\" udp dport 1024-65535 dnat to %2").arg(n, lan + "2")
                                : QString();
    // Packets redirected in prerouting are forwarded rather than delivered to the gateway, so the
    // input chain's drop does not touch full-cone traffic.
    const QString gateway = QStringLiteral(
                                "ip addr add %2/24 dev wan%1\n"
                                "ip link set wan%1 up\n"
                                "ip route add default via 11.%1.0.1\n"
                                "ip addr add %3 dev lan%1\n"
                                "ip link set lan%1 up\n"
                                "sysctl -qw net.ipv4.ip_forward=1\n"
                                "nft -f - <<'EOF'\n"
                                "table ip nat {\n"
                                "  chain postrouting {\n"
                                "    type nat hook postrouting priority srcnat;\n"
                                "    oifname \"wan%1\" %4\n"
                                "  }\n"
                                "  chain prerouting {\n"
                                "    type nat hook prerouting priority dstnat;\n"
                                "    %5\n"
                                "  }\n"
                                "}\n"
                                // As a router's firewall does: what arrives unasked for the gateway
                                // itself is dropped before it is tracked, so it cannot hold the
                                // public port that a LAN flow towards the same peer needs.
                                "table inet filter {\n"
                                "  chain input {\n"
                                "    type filter hook input priority filter;\n"
                                "    iifname \"wan%1\" ct state new drop\n"
                                "  }\n"
                                "}\n"
                                "EOF\n")
                                .arg(n, site.publicAddress, lan + QStringLiteral("1/24"), masquerade, exposed);
    const QString inside = QStringLiteral(
                               "ip addr add %2 dev eth%1\n"
                               "ip link set eth%1 up\n"
                               "ip route add default via %3\n")
                               .arg(n, lan + QStringLiteral("2/24"), lan + QStringLiteral("1"));
    // The order matters: the links script delivers the interfaces that the other two scripts
    // configure.
    if (!run(nullptr, links) || !run(site.gateway.get(), gateway) || !run(site.lan.get(), inside)) return false;
    return !behaviour.upnp || startUpnp(side);
}

// Needs a gateway that is already configured, since the daemon listens on its LAN interface and
// announces site.publicAddress.
bool SimulatedInternet::startUpnp(Side side) {
    const int at = index(side);
    const QString n = QString::number(at + 1);
    Site& site = sites_[at];
    // Its forwards live in a table of their own, read back by upnpForwards().
    const QString table = QStringLiteral(
        "nft -f - <<'EOF'\n"
        "table inet miniupnpd {\n"
        "  chain forward { type filter hook forward priority filter; jump forward_miniupnpd; }\n"
        "  chain forward_miniupnpd { }\n"
        "  chain prerouting { type nat hook prerouting priority dstnat; jump prerouting_miniupnpd; }\n"
        "  chain prerouting_miniupnpd { }\n"
        "  chain postrouting { type nat hook postrouting priority srcnat; jump postrouting_miniupnpd; }\n"
        "  chain postrouting_miniupnpd { }\n"
        "}\n"
        "EOF\n");
    const QString configuration = directory_.filePath(QStringLiteral("miniupnpd-%1.conf").arg(n));
    QFile file(configuration);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(QStringLiteral("ext_ifname=wan%1\n"
                              "ext_ip=%2\n"
                              "listening_ip=lan%1\n"
                              "port=0\n"
                              "enable_natpmp=no\n"
                              "enable_upnp=yes\n"
                              "secure_mode=yes\n"
                              "system_uptime=yes\n"
                              "uuid=3b0e4c52-5a1e-4a77-9c11-1a2b3c4d5e6%1\n"
                              "upnp_table_name=miniupnpd\n"
                              "upnp_nat_table_name=miniupnpd\n"
                              "upnp_forward_chain=forward_miniupnpd\n"
                              "upnp_nat_chain=prerouting_miniupnpd\n"
                              "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                              "allow 1024-65535 %3.0/24 1024-65535\n"
                              "deny 0-65535 0.0.0.0/0 0-65535\n")
                   .arg(n, site.publicAddress, sitePrefix(at).chopped(1))
                   .toLatin1());
    file.close();
    // The chains must exist before the daemon starts, because its configuration refers to them by
    // name.
    if (!run(site.gateway.get(), table)) return false;
    // The list from inNamespace() begins with "nsenter", which startChild() takes separately,
    // hence mid(1). The -d flag keeps the daemon in the foreground, so endChild() can stop it
    // through this QProcess.
    site.upnp = startChild(QStringLiteral("nsenter"),
                           inNamespace(site.gateway.get(), {"miniupnpd", "-d", "-f", configuration, "-P",
                                                            directory_.filePath(QStringLiteral("miniupnpd.pid"))})
                               .mid(1));
    // Port 1900 is where UPnP discovery requests arrive; a program that searched before it was
    // open would find no gateway.
    return site.upnp && becomes(site.gateway.get(), QStringLiteral("ss -Hlun sport 1900 | grep -q ."));
}

// The caller appends the program and its arguments. The hosts path comes right after the script
// and becomes $0, so "$@" is exactly what was appended.
QStringList SimulatedInternet::launcher(Side side) const {
    // The site's own name for the STUN servers, in a mount namespace of the program's own.
    return inNamespace(sites_[index(side)].lan.get(),
                       {"unshare", "--mount", "sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                        directory_.filePath(QStringLiteral("hosts"))});
}

QString SimulatedInternet::lanAddress(Side side) const {
    return sitePrefix(index(side)) + QStringLiteral("2");
}

// The new address must lie in the site's own 11.n.0.0/24, because the default route still goes
// through 11.n.0.1.
bool SimulatedInternet::renumber(Side side, const QString& publicAddress) {
    const int at = index(side);
    Site& site = sites_[at];
    const QString n = QString::number(at + 1);
    // Removing the address the NAT masqueraded with drops the flows it translated.
    const QString script = QStringLiteral(
                               "sysctl -qw net.ipv4.conf.wan%1.promote_secondaries=1\n"
                               "ip addr add %2/24 dev wan%1\n"
                               "ip addr del %3/24 dev wan%1\n"
                               "ip route replace default via 11.%1.0.1\n")
                               .arg(n, publicAddress, site.publicAddress);
    if (!run(site.gateway.get(), script)) return false;
    // The internet forgets the old address too: what is still sent to it is lost on the way,
    // where the NAT would otherwise send it back out translated to its new address.
    if (!run(nullptr, QStringLiteral("ip route add blackhole %1/32").arg(site.publicAddress))) return false;
    // Recorded only after both scripts have succeeded; the destructor uses the list to remove the
    // blackhole routes.
    abandonedAddresses_ << site.publicAddress;
    site.publicAddress = publicAddress;
    return true;
}

QStringList SimulatedInternet::translatedFlows(Side side) const {
    QString table;
    // Here /proc/self belongs to the cat process inside the gateway's namespace, so the table read
    // is the gateway's own.
    if (!run(sites_[index(side)].gateway.get(), QStringLiteral("cat /proc/self/net/nf_conntrack"), &table)) return {};
    // "... udp 17 29 src=A dst=B sport=a dport=b ... src=B dst=P sport=b dport=p ..."
    static const QRegularExpression flow(QStringLiteral(
        R"((udp|tcp) .*?src=(\S+) dst=(\S+) sport=(\d+) dport=(\d+) .*?src=(\S+) dst=(\S+) sport=(\d+) dport=(\d+))"));
    QStringList flows;
    for (const QString& line : table.split(u'\n', Qt::SkipEmptyParts)) {
        const auto match = flow.match(line);
        if (!match.hasMatch()) continue;
        flows << QStringLiteral("%1 %2:%3 -> %4:%5 as %6:%7")
                     .arg(match.captured(1), match.captured(2), match.captured(4), match.captured(3), match.captured(5),
                          match.captured(7), match.captured(9));
    }
    return flows;
}

// Reads the first site only, and that site must have been built with UPnP: otherwise the table
// does not exist and run() records a test failure.
QStringList SimulatedInternet::upnpForwards() const {
    QString chain;
    if (!run(sites_[0].gateway.get(), QStringLiteral("nft list chain inet miniupnpd prerouting_miniupnpd"), &chain))
        return {};
    QStringList rules;
    for (const QString& line : chain.split(u'\n', Qt::SkipEmptyParts)) {
        const QString rule = line.trimmed();
        // Dropping the headers and closing braces leaves one entry per rule. That works because
        // this chain is only jumped to and so has no "type ... hook" line, which would be counted
        // as a forward.
        if (!rule.startsWith(u"table") && !rule.startsWith(u"chain") && rule != u"}") rules << rule;
    }
    return rules;
}

}  // namespace lumaris::program::testing
