// The native video receiver's own work per 1200-byte datagram (receive, open, reassemble),
// in datagrams per second and as a share of the 98,700 datagrams per second of a 1 Gbit/s line.
// Its receive thread is one thread, so one core; the sender and the caller taking frames run
// on others.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gamestream/aes_gcm.hpp"
#include "gamestream/media_datagram.hpp"
#include "gamestream/video_packetiser.hpp"
#include "lumaris_native.h"
#include "receiver_test_support.hpp"

namespace {

using namespace lumaris::service;
using Bytes = std::vector<std::uint8_t>;

constexpr double kLineRateDatagrams = 98'700;
constexpr std::size_t kSlicesPerFrame = 40;  // 46,720-byte frames
constexpr std::size_t kFramesPerRound = 500;
const std::array<std::uint8_t, 16> kKey = {7, 1, 4, 2, 8, 5, 7, 1, 4, 2, 8, 5, 7, 1, 4, 2};
const std::array<std::uint8_t, 16> kIv = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};

// A frame's datagrams, all of exactly 1200 bytes: raw slices, or 20 % parity with the first
// data shard lost so that every frame is repaired.
class FrameSealer {
public:
    explicit FrameSealer(bool parity) : parity_(parity), packetiser_(parity ? 20 : 0), cipher_(kKey) {
        std::mt19937 random(1);
        frame_.resize(parity ? kSlicesPerFrame * kShardPieceSize : kSlicesPerFrame * kShardSize);
        for (auto& byte : frame_) byte = static_cast<std::uint8_t>(random());
    }

    void seal(std::uint32_t index, std::vector<Bytes>& datagrams) {
        auto plan = packetiser_.plan_frame(frame_, parity_, false);
        datagrams.resize(plan->packet_count());
        for (std::size_t k = 0; k < plan->packet_count(); ++k) {
            seal_video_datagram(cipher_, kIv, plan->header(k, index, index * 3000, true), plan->payload(k),
                                datagrams[k]);
        }
        if (parity_) datagrams.erase(datagrams.begin());
    }

private:
    bool parity_;
    VideoPacketiser packetiser_;
    AesGcm cipher_;
    Bytes frame_;
};

std::uint64_t datagrams_seen(std::uint64_t handle) {
    LumarisGsReceiverStats stats{};
    lumaris_gs_video_receiver_read_stats(handle, &stats);
    return stats.datagrams_seen;
}

void take_frames(std::uint64_t handle, std::uint64_t& taken) {
    while (auto* frame = lumaris_gs_video_receiver_take_frame(handle)) {
        ++taken;
        lumaris_gs_video_receiver_frame_free(frame);
    }
}

// Receive, open and reassemble: a sender thread seals frames and sends them over loopback,
// never more than a window ahead of what the receiver has seen, so the socket never overflows
// and the receiver alone sets the pace; the benchmark's thread takes the frames.
void BM_ReceiveOpenReassemble(benchmark::State& state) {
    const bool parity = state.range(0) != 0;
    const lumaris::native::testing_support::HostSocket sender;
    nlohmann::json config = {{"videoKey", kKey},
                             {"iv", kIv},
                             {"hostIp", "127.0.0.1"},
                             {"hostPort", sender.port()},
                             {"receiveBufferBytes", 16u << 20},
                             {"maxPacketsPerFrame", 1024},
                             {"maxBufferedFrames", 8},
                             {"maxBufferedVideoBytes", 32u << 20}};
    const std::uint64_t handle = lumaris_gs_video_receiver_start(config.dump().c_str());
    lumaris_gs_video_receiver_command(handle, R"({"command":"punch"})");
    if (handle == 0 || !sender.receive(std::chrono::seconds(1))) {
        state.SkipWithError("the receiver did not start");
        return;
    }
    LumarisGsReceiverStats initial{};
    lumaris_gs_video_receiver_read_stats(handle, &initial);
    const std::uint16_t receiver_port = initial.local_port;
    constexpr std::uint64_t kWindow = 1024;
    std::uint32_t next_index = 0;
    std::uint64_t sent = 0;
    std::uint64_t taken = 0;
    FrameSealer sealer(parity);
    const auto began = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::thread sending([&] {
            std::vector<Bytes> datagrams;
            for (std::size_t f = 0; f < kFramesPerRound; ++f) {
                sealer.seal(next_index++, datagrams);
                while (sent + datagrams.size() > datagrams_seen(handle) + kWindow) {
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
                }
                sender.send_batch(datagrams, receiver_port);
                sent += datagrams.size();
            }
            done = true;
        });
        // Taking frames as the program does, on a timer.
        while (!done.load()) {
            take_frames(handle, taken);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        sending.join();
        while (datagrams_seen(handle) < sent) std::this_thread::sleep_for(std::chrono::microseconds(20));
        take_frames(handle, taken);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - began;
    LumarisGsReceiverStats stats{};
    lumaris_gs_video_receiver_read_stats(handle, &stats);
    lumaris_gs_video_receiver_stop(handle);
    if (stats.frames_received != state.iterations() * kFramesPerRound || stats.incomplete_frames != 0) {
        state.SkipWithError("frames were lost");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
    state.counters["line_rate_share"] = static_cast<double>(sent) / elapsed.count() / kLineRateDatagrams;
    state.counters["repaired_blocks"] = static_cast<double>(stats.fec_recovered);
}

}  // namespace

BENCHMARK(BM_ReceiveOpenReassemble)->Arg(0)->Arg(1)->ArgName("parity")->UseRealTime()->Unit(benchmark::kMillisecond);
