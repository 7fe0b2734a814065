// Packetising and sealing video frames at 20 % parity, beside plain AES-128-GCM sealing of
// the same bytes, in bytes of frame per second on one core.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "gamestream/aes_gcm.hpp"
#include "gamestream/media_datagram.hpp"
#include "gamestream/video_packetiser.hpp"

namespace {

using namespace lumaris::service;

constexpr std::uint8_t kParityPercent = 20;
const std::array<std::uint8_t, 16> kKey = {7, 1, 4, 2, 8, 5, 7, 1, 4, 2, 8, 5, 7, 1, 4, 2};
const std::array<std::uint8_t, 16> kIv = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};

std::vector<std::uint8_t> frame_of(std::size_t size) {
    std::mt19937 random(static_cast<std::uint32_t>(size));
    std::vector<std::uint8_t> frame(size);
    for (auto& byte : frame) byte = static_cast<std::uint8_t>(random());
    return frame;
}

void seal_frame(VideoPacketiser& packetiser, const AesGcm& cipher, std::span<const std::uint8_t> frame,
                std::uint32_t index, std::vector<std::uint8_t>& datagram, benchmark::State& state) {
    auto plan = packetiser.plan_frame(frame, true, true);
    if (!plan) {
        state.SkipWithError(plan.error().c_str());
        return;
    }
    for (std::size_t k = 0; k < plan->packet_count(); ++k) {
        const auto header = plan->header(k, index, 0, true);
        if (!seal_video_datagram(cipher, kIv, header, plan->payload(k), datagram)) state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(datagram.data());
    }
}

// Packetise with parity, then seal every datagram.
void BM_PacketiseAndSeal(benchmark::State& state) {
    const auto frame = frame_of(static_cast<std::size_t>(state.range(0)));
    const AesGcm cipher(kKey);
    VideoPacketiser packetiser(kParityPercent);
    std::vector<std::uint8_t> datagram;
    std::uint32_t index = 0;
    for (auto _ : state) seal_frame(packetiser, cipher, frame, ++index, datagram, state);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

// As above, with frame sizes alternating so that every frame needs a new Reed-Solomon encoder.
void BM_PacketiseAndSealChangingShape(benchmark::State& state) {
    const auto frame = frame_of(static_cast<std::size_t>(state.range(0)));
    const std::span<const std::uint8_t> shorter = std::span(frame).first(frame.size() - 3 * kShardPieceSize);
    const AesGcm cipher(kKey);
    VideoPacketiser packetiser(kParityPercent);
    std::vector<std::uint8_t> datagram;
    std::uint32_t index = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto input = ++index % 2 == 0 ? std::span<const std::uint8_t>(frame) : shorter;
        seal_frame(packetiser, cipher, input, index, datagram, state);
        bytes += input.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// The cipher alone: the frame sealed in datagram-sized messages, each with a 16-byte header.
void BM_PlainSealPerDatagram(benchmark::State& state) {
    const auto frame = frame_of(static_cast<std::size_t>(state.range(0)));
    const AesGcm cipher(kKey);
    std::vector<std::uint8_t> datagram;
    std::uint32_t index = 0;
    for (auto _ : state) {
        ++index;
        for (std::size_t offset = 0, k = 0; offset < frame.size(); offset += kShardSize, ++k) {
            const VideoPacketHeader header{.shard_field = static_cast<std::uint16_t>(k), .frame_index = index};
            const auto piece = std::span(frame).subspan(offset, std::min(kShardSize, frame.size() - offset));
            if (!seal_video_datagram(cipher, kIv, header, piece, datagram)) state.SkipWithError("seal failed");
            benchmark::DoNotOptimize(datagram.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

// The cipher alone: the whole frame as one message.
void BM_PlainSealWholeFrame(benchmark::State& state) {
    const auto frame = frame_of(static_cast<std::size_t>(state.range(0)));
    const AesGcm cipher(kKey);
    std::vector<std::uint8_t> sealed(frame.size() + AesGcm::kTagSize);
    AesGcm::Nonce nonce{};
    for (auto _ : state) {
        ++nonce[0];
        if (!cipher.encrypt_into(nonce, frame, {}, sealed)) state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(sealed.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void frame_sizes(benchmark::internal::Benchmark* benchmark) {
    for (const std::int64_t size : {100'000, 300'000, 1'000'000}) benchmark->Arg(size);
    benchmark->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_PacketiseAndSeal)->Apply(frame_sizes);
BENCHMARK(BM_PacketiseAndSealChangingShape)->Apply(frame_sizes);
BENCHMARK(BM_PlainSealPerDatagram)->Apply(frame_sizes);
BENCHMARK(BM_PlainSealWholeFrame)->Apply(frame_sizes);

}  // namespace
