// The viewer's own work per video frame at 1080p60 and 20 Mbit/s (41,667-byte frames, 36 data
// shards and 8 of parity): receive its datagrams from a loopback socket, open them, assemble the
// frame and hand it on, with every shard there or with one data shard lost so that each frame is
// repaired. Beside it, the same frames through the native receiver of liblumaris_native, from
// the send to the frame taken. Median and 99th percentile per frame, in microseconds.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/clock.hpp"
#include "gamestream/gamestream_video_reception.hpp"
#include "lumaris_native.h"
#include "receiver_test_support.hpp"

namespace {

using namespace lumaris;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Bits to bytes, then bytes per frame: 20,000,000 / 8 = 2,500,000, and the integer division by 60
// cuts that to 41,666.
constexpr std::size_t kFrameBytes = 20'000'000 / 8 / 60;
// Both the number of frames sealed and the iteration count of each run. The loops index the sealed
// frames without a bounds check, so the iterations must not exceed this.
constexpr std::size_t kFrames = 240;

// QCoreApplication keeps references to argc and argv, so they are static like the object itself.
// The first call creates it and later calls return the same one, as a process may have just one.
QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "gamestream_viewer_video_bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// The frames' datagrams as the host seals them, each frame without its first data shard when
// `repair` is set.
std::vector<std::vector<Bytes>> sealedFrames(bool repair) {
    // One packetiser plans all the frames, in the order in which they are later sent.
    service::VideoPacketiser packetiser(20);
    const service::AesGcm cipher(native::testing_support::kVideoKey);
    std::vector<std::vector<Bytes>> frames(kFrames);
    for (std::uint32_t index = 0; index < kFrames; ++index) {
        const Bytes frame = native::testing_support::random_bytes_of(kFrameBytes, index + 1);
        auto plan = packetiser.plan_frame(frame, true, false);
        // With repair set, k starts at 1, so datagram 0 is neither sealed nor sent: of 36 data and
        // 8 parity shards, 43 remain, still more than the 36 needed to rebuild the frame.
        for (std::size_t k = repair ? 1 : 0; k < plan->packet_count(); ++k) {
            Bytes datagram;
            (void)service::seal_video_datagram(cipher, native::testing_support::kIv,
                                               plan->header(k, index, index * 1500, index == 0), plan->payload(k),
                                               datagram);
            frames[index].push_back(std::move(datagram));
        }
    }
    return frames;
}

// The video key and the IV must be the ones sealedFrames seals with, or the datagrams would not
// open. The middle key seals nothing here.
app::GameStreamSessionKeys benchKeys() {
    return {app::GameStreamKey(native::testing_support::kVideoKey), app::GameStreamKey(std::array<std::uint8_t, 16>{1}),
            app::GameStreamKey(native::testing_support::kIv)};
}

// Sorts the caller's vector in place. With 240 samples the median is element 120 and the 99th
// percentile element 240 * 99 / 100 = 237, the third largest. An empty vector has no element to
// read, hence the early return.
void reportLatencies(benchmark::State& state, std::vector<double>& microseconds) {
    if (microseconds.empty()) return;
    std::ranges::sort(microseconds);
    state.counters["median_us"] = microseconds[microseconds.size() / 2];
    state.counters["p99_us"] = microseconds[microseconds.size() * 99 / 100];
    state.SetItemsProcessed(static_cast<std::int64_t>(microseconds.size()));
}

void BM_ViewerReceiveAssembleHandOff(benchmark::State& state) {
    application();
    const auto frames = sealedFrames(state.range(0) != 0);
    const native::testing_support::HostSocket host;
    QUdpSocket socket;
    socket.bind(QHostAddress::LocalHost, 0);
    // A whole frame is sent before the first read, so the socket's buffer has to hold the burst.
    // The system may grant less than the 8 MiB asked for.
    socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 8 << 20);

    app::SystemClock clock;
    app::GameStreamReceptionCounters counters;
    app::GameStreamVideoStatistics statistics;
    app::GameStreamStatsWindow window;
    app::GameStreamVideoReception reception(
        {.clock = clock, .counters = counters, .statistics = statistics, .window = window});
    reception.setDecryptor(std::make_shared<app::GameStreamPacketDecryptor>(benchKeys(), app::GameStreamCrypto()));
    reception.setReconstruct(app::nativeFecReconstruct(&lumaris_fec_reconstruct));
    std::int64_t handedOff = 0;
    // The decoder only counts, so decoding is not part of the measured time, and a changed count
    // tells the loop below that its frame has come through.
    reception.setDecoder(app::GsVideoCodec::H264, [&handedOff](const app::GsVideoFrame&) { ++handedOff; });

    std::vector<double> latencies;
    std::size_t next = 0;
    for (auto _ : state) {
        const std::int64_t before = handedOff;
        host.send_batch(frames[next++], socket.localPort());
        // Started once send_batch has returned, so the sending itself is left out of the latency.
        const auto began = Clock::now();
        while (handedOff == before) {
            // Blocks only when nothing is pending. A second of silence ends the wait with the
            // count unchanged, which the check after the loop reports as an error.
            if (!socket.hasPendingDatagrams() && !socket.waitForReadyRead(1000)) break;
            // Stops at the hand-off. Datagrams of that frame still unread stay in the socket, and
            // the next iteration reads them within its own time.
            while (socket.hasPendingDatagrams() && handedOff == before) {
                const QNetworkDatagram datagram = socket.receiveDatagram();
                reception.process({datagram.data(), datagram.senderAddress(), quint16(datagram.senderPort())});
            }
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
        if (handedOff == before) return state.SkipWithError("a frame was not assembled");
    }
    state.counters["repaired"] = static_cast<double>(window.parityRepairs);
    reportLatencies(state, latencies);
}

void BM_NativeReceiverTakesFrame(benchmark::State& state) {
    const auto frames = sealedFrames(state.range(0) != 0);
    const native::testing_support::HostSocket host;
    const nlohmann::json config = {{"videoKey", native::testing_support::kVideoKey},
                                   {"iv", native::testing_support::kIv},
                                   {"hostIp", "127.0.0.1"},
                                   {"hostPort", host.port()},
                                   {"receiveBufferBytes", 8u << 20},
                                   {"maxPacketsPerFrame", 1024},
                                   {"maxBufferedFrames", 8},
                                   {"maxBufferedVideoBytes", 32u << 20}};
    const std::uint64_t handle = lumaris_gs_video_receiver_start(config.dump().c_str());
    lumaris_gs_video_receiver_command(handle, R"({"command":"punch"})");
    // The punch reaching the host socket within a second shows that the receiver is running before
    // any frame is sent.
    if (handle == 0 || !host.receive(std::chrono::seconds(1))) return state.SkipWithError("the receiver did not start");
    LumarisGsReceiverStats stats{};
    lumaris_gs_video_receiver_read_stats(handle, &stats);
    // The configuration names no local port, so the one to send to is read from the receiver's
    // statistics.
    const std::uint16_t port = stats.local_port;

    std::vector<double> latencies;
    std::uint32_t sent = 0;
    for (auto _ : state) {
        host.send_batch(frames[sent], port);
        const auto began = Clock::now();
        LumarisGsReceivedVideoFrame* frame = nullptr;
        // Polls without sleeping, so no timer delay enters the latency, at the price of a busy
        // core. A frame that is not there after a second ends the run.
        while ((frame = lumaris_gs_video_receiver_take_frame(handle)) == nullptr) {
            if (Clock::now() - began > std::chrono::seconds(1)) break;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
        if (frame == nullptr) {
            lumaris_gs_video_receiver_stop(handle);
            return state.SkipWithError("a frame was not taken");
        }
        // A taken frame belongs to the caller and is freed here, after its latency has been
        // recorded.
        lumaris_gs_video_receiver_frame_free(frame);
        ++sent;
    }
    lumaris_gs_video_receiver_stop(handle);
    reportLatencies(state, latencies);
}

}  // namespace

// Each run takes every sealed frame once, in order, as a stream does.
BENCHMARK(BM_ViewerReceiveAssembleHandOff)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("repair")
    ->Iterations(kFrames)
    ->Unit(benchmark::kMicrosecond);
// The library's own time per iteration covers the whole loop body, including send_batch and the
// freeing of the frame, so it is not comparable with median_us and p99_us.
BENCHMARK(BM_NativeReceiverTakesFrame)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("repair")
    ->Iterations(kFrames)
    ->Unit(benchmark::kMicrosecond);
