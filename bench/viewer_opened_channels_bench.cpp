// Resident memory of the host's side of a main connection while its viewer opens 200 channels of
// its own and sends on all of them as fast as each one's send buffer drains. The viewer runs in a
// second process (this program started again), so that only the host's memory is measured; the
// two meet on loopback and trade descriptions and candidates over a local socket. The figures:
// "rss_start_mib" with the session idle, "rss_peak_mib" while the viewer floods, "rss_idle_mib" a
// few seconds after it stopped, "viewer_sent_mib" what the viewer could send,
// "channels_left_open" how many of its channels the viewer still sees open (a connection the host
// ended looks alive to the viewer until its own ICE checks give up), "threads_peak_added" and
// "threads_added" the most threads the host's process had more than before the flood and those it
// has after it, and "host_ended_connection" whether the host ended the connection, as host mode
// does once a viewer has opened too many channels.

#include "event_wait.hpp"
#include "loopback_peers.hpp"
#include "peak_resident_memory.hpp"
#include "run_benchmarks.hpp"
#include "smoke_run.hpp"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <string>

#include "host/host_viewer_opened_channels.hpp"
#include "host/host_webrtc_configuration.hpp"

namespace lumaris::bench {
namespace {

using namespace std::chrono_literals;
using webrtc::DataChannel;
using webrtc::DataChannelState;
using webrtc::testing::await;
using webrtc::testing::waitUntil;

constexpr char kViewerPortVariable[] = "LUMARIS_BENCH_VIEWER_PORT";
constexpr int kViewerChannels = 200;
constexpr std::size_t kPiece = 16 * 1024;
constexpr std::uint64_t kWindow = 64 * 1024;

webrtc::PeerConnectionFactory* peerFactory = nullptr;  // made by main()

int threadCount() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    return 0;
}

// One peer connection and its signaling to the other process: JSON objects, one per line. Remote
// candidates wait for the remote description; other messages wait for `next`.
class SignaledPeer {
public:
    SignaledPeer(std::unique_ptr<webrtc::PeerConnection> peer, QTcpSocket* socket)
        : peer_(std::move(peer)), socket_(socket) {
        QObject::connect(socket_, &QTcpSocket::readyRead, socket_, [this] { read(); });
        QObject::connect(peer_.get(), &webrtc::PeerConnection::iceCandidate, socket_,
                         [this](const webrtc::IceCandidate& candidate) {
                             send({{"type", "candidate"},
                                   {"candidate", QString::fromStdString(candidate.candidate)},
                                   {"mid", QString::fromStdString(candidate.sdpMid.value_or(""))},
                                   {"index", candidate.sdpMLineIndex.value_or(0)}});
                         });
        read();
    }
    ~SignaledPeer() {
        if (peer_) await(peer_->close());
    }

    webrtc::PeerConnection& peer() { return *peer_; }
    void send(const QJsonObject& message) {
        socket_->write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
        socket_->flush();
    }
    // The next message of `type`, once it has come.
    std::optional<QJsonObject> next(const QString& type, std::chrono::milliseconds limit = 30s) {
        const auto found = [&] {
            return std::ranges::find_if(inbox_, [&](const QJsonObject& message) { return message["type"] == type; });
        };
        if (!waitUntil([&] { return found() != inbox_.end(); }, limit)) return std::nullopt;
        const auto at = found();
        QJsonObject message = *at;
        inbox_.erase(at);
        return message;
    }
    bool applyRemote(webrtc::SdpType type, const QJsonObject& message) {
        const auto applied = await(peer_->setRemoteDescription({type, message["sdp"].toString().toStdString()}), 10s);
        if (!applied || !*applied) return false;
        remoteSet_ = true;
        for (const auto& candidate : std::exchange(pending_, {})) (void)peer_->addIceCandidate(candidate);
        return true;
    }
    // Makes the local description of `type` and sends it.
    // Closes the connection and lets it go once it is down, as host mode's clean-up does.
    void end() {
        if (!peer_ || ending_) return;
        ending_ = true;
        peer_->close().then(socket_, [this] { peer_.reset(); });
    }
    bool ended() const { return ending_; }
    bool describe(webrtc::SdpType type) {
        const auto made = await(type == webrtc::SdpType::Offer ? peer_->createOffer() : peer_->createAnswer(), 10s);
        if (!made || !*made) return false;
        const auto applied = await(peer_->setLocalDescription(**made), 10s);
        if (!applied || !*applied) return false;
        send({{"type", type == webrtc::SdpType::Offer ? "offer" : "answer"},
              {"sdp", QString::fromStdString((*made)->sdp)}});
        return true;
    }

private:
    void read() {
        while (socket_->canReadLine()) {
            const QJsonObject message = QJsonDocument::fromJson(socket_->readLine()).object();
            if (message["type"] != "candidate") {
                inbox_.push_back(message);
                continue;
            }
            if (!peer_) continue;
            webrtc::IceCandidate candidate{message["candidate"].toString().toStdString(),
                                           message["mid"].toString().toStdString(), message["index"].toInt()};
            if (remoteSet_) {
                (void)peer_->addIceCandidate(candidate);
            } else {
                pending_.push_back(std::move(candidate));
            }
        }
    }

    std::unique_ptr<webrtc::PeerConnection> peer_;
    QTcpSocket* socket_;
    std::deque<QJsonObject> inbox_;
    std::vector<webrtc::IceCandidate> pending_;
    bool remoteSet_ = false;
    bool ending_ = false;
};

// The viewer's side: channels it opens itself, each sent on whenever its queue has room.
class ChannelFlood {
public:
    explicit ChannelFlood(webrtc::PeerConnection& viewer) {
        for (int index = 0; index < kViewerChannels; ++index) {
            auto created = viewer.createDataChannel("extra-" + std::to_string(index));
            if (!created) continue;
            DataChannel* const raw = created->get();
            raw->setBufferedAmountLowThreshold(kWindow / 2);
            QObject::connect(raw, &DataChannel::stateChanged, raw, [this, raw] { pump(*raw); });
            QObject::connect(raw, &DataChannel::bufferedAmountLow, raw, [this, raw] { pump(*raw); });
            channels_.push_back(std::move(*created));
        }
    }

    void stop() { running_ = false; }
    int open() const {
        return static_cast<int>(std::ranges::count_if(
            channels_, [](const auto& channel) { return channel->state() == DataChannelState::Open; }));
    }
    std::uint64_t sent() const { return sent_; }

private:
    void pump(DataChannel& channel) {
        while (running_ && channel.state() == DataChannelState::Open && channel.bufferedAmount() < kWindow &&
               channel.send(std::string_view(piece_))) {
            sent_ += piece_.size();
        }
    }

    const std::string piece_ = std::string(kPiece, 'x');
    std::vector<std::shared_ptr<DataChannel>> channels_;
    bool running_ = true;
    std::uint64_t sent_ = 0;
};

// The second process: answers the host's offer, floods when asked, reports, and leaves.
int runViewer(quint16 port) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(10000)) return 1;
    auto created = peerFactory->createPeerConnection(webrtc::testing::loopbackConfiguration());
    if (!created) return 1;
    SignaledPeer viewer(std::move(*created), &socket);
    const auto offer = viewer.next("offer");
    if (!offer || !viewer.applyRemote(webrtc::SdpType::Offer, *offer) || !viewer.describe(webrtc::SdpType::Answer)) {
        return 1;
    }
    const auto flood = viewer.next("flood", 60s);
    if (!flood) return 1;
    ChannelFlood channels(viewer.peer());
    waitUntil([] { return false; }, std::chrono::milliseconds(flood->value("ms").toInt()));
    channels.stop();
    viewer.send({{"type", "flooded"}, {"sent", static_cast<double>(channels.sent())}, {"open", channels.open()}});
    viewer.next("bye", 60s);
    return 0;
}

void BM_ViewerFloodsChannelsItOpened(benchmark::State& state) {
    const auto floodFor = smokeRun() ? 500ms : 8s;
    const auto settleFor = smokeRun() ? 200ms : 3s;
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    QProcess viewerProcess;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kViewerPortVariable, QString::number(server.serverPort()));
    viewerProcess.setProcessEnvironment(environment);
    viewerProcess.setProcessChannelMode(QProcess::ForwardedChannels);
    viewerProcess.start(QCoreApplication::applicationFilePath(), {});
    if (!waitUntil([&] { return server.hasPendingConnections(); }, 30s)) {
        state.SkipWithError("the viewer process did not connect");
        return;
    }
    auto created = peerFactory->createPeerConnection(webrtc::testing::loopbackConfiguration());
    if (!created) {
        state.SkipWithError("no peer connection");
        return;
    }
    QObject context;
    SignaledPeer* hostPeer = nullptr;
    app::closeChannelsTheViewerOpens(**created, &context, QStringLiteral("WebRTC"), [&] { hostPeer->end(); });
    std::vector<std::shared_ptr<DataChannel>> hostChannels;
    for (const auto kind : {app::HostDataChannelKind::inputReliable, app::HostDataChannelKind::inputRealtime,
                            app::HostDataChannelKind::file}) {
        const app::HostDataChannelSpec spec = app::hostDataChannelSpec(kind);
        if (auto channel = (*created)->createDataChannel(spec.label, spec.init)) hostChannels.push_back(*channel);
    }
    SignaledPeer host(std::move(*created), server.nextPendingConnection());
    hostPeer = &host;
    const auto opened = [&] {
        return hostChannels.size() == 3 && std::ranges::all_of(hostChannels, [](const auto& channel) {
                   return channel->state() == DataChannelState::Open;
               });
    };
    const auto answer = [&] { return host.next("answer"); };
    if (!host.describe(webrtc::SdpType::Offer) ||
        !host.applyRemote(webrtc::SdpType::Answer, answer().value_or(QJsonObject{})) || !waitUntil(opened, 30s)) {
        state.SkipWithError("the host's channels did not open");
        return;
    }

    for (auto _ : state) {
        waitUntil([] { return false; }, settleFor);
        const double start = residentMiB().value_or(0);
        const int threadsBefore = threadCount();
        double peak = start;
        int threadsPeak = threadsBefore;
        QTimer sampler;
        QObject::connect(&sampler, &QTimer::timeout, [&] {
            peak = std::max(peak, residentMiB().value_or(0));
            threadsPeak = std::max(threadsPeak, threadCount());
        });
        sampler.start(20);
        host.send({{"type", "flood"}, {"ms", static_cast<int>(floodFor.count())}});
        const auto flooded = host.next("flooded", floodFor + 60s);
        waitUntil([] { return false; }, settleFor);
        sampler.stop();
        if (!flooded) {
            state.SkipWithError("the viewer did not report its flood");
            return;
        }
        state.counters["rss_start_mib"] = start;
        state.counters["rss_peak_mib"] = peak;
        state.counters["rss_idle_mib"] = residentMiB().value_or(0);
        state.counters["viewer_sent_mib"] = flooded->value("sent").toDouble() / (1024.0 * 1024.0);
        state.counters["channels_left_open"] = flooded->value("open").toInt();
        state.counters["threads_peak_added"] = threadsPeak - threadsBefore;
        state.counters["threads_added"] = threadCount() - threadsBefore;
        state.counters["host_ended_connection"] = host.ended() ? 1 : 0;
    }
    host.send({{"type", "bye"}});
    viewerProcess.waitForFinished(30000);
}
BENCHMARK(BM_ViewerFloodsChannelsItOpened)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lumaris::bench

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    lumaris::webrtc::PeerConnectionFactory factory(lumaris::webrtc::EngineOptions{.audioOutput = ""});
    lumaris::bench::peerFactory = &factory;
    if (qEnvironmentVariableIsSet(lumaris::bench::kViewerPortVariable)) {
        return lumaris::bench::runViewer(
            static_cast<quint16>(qEnvironmentVariableIntValue(lumaris::bench::kViewerPortVariable)));
    }
    return lumaris::bench::runBenchmarks(argc, argv);
}
