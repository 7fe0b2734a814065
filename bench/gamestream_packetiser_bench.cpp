// Packetising video frames with 20 % parity and sealing every datagram, beside a plain OpenSSL
// AES-128-GCM seal of the same frame bytes in messages of 1,168 bytes (1,184 sealed) with a
// 16-byte header as associated data, as raw slices would go out. Frames keep one size or vary by
// up to ±10 % around it, as encoded frames do. Both are timed frame by frame in the same loop;
// `share_of_openssl` is the plain seal's time over the packetiser's (1 would be as fast).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "gamestream/aes_gcm.hpp"
#include "gamestream/media_datagram.hpp"
#include "gamestream/video_packetiser.hpp"

namespace {

using namespace lumaris::service;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint8_t kParityPercent = 20;
constexpr std::size_t kFrames = 64;
const std::array<std::uint8_t, 16> kKey = {7, 1, 4, 2, 8, 5, 7, 1, 4, 2, 8, 5, 7, 1, 4, 2};
const std::array<std::uint8_t, 16> kIv = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};

// Frames of `size` bytes varied uniformly by up to `variation_percent` of it.
std::vector<std::vector<std::uint8_t>> frames_around(std::size_t size, std::size_t variation_percent) {
    std::mt19937 random(static_cast<std::uint32_t>(size + variation_percent));
    const std::size_t spread = size * variation_percent / 100;
    std::uniform_int_distribution<std::size_t> sizes(size - spread, size + spread);
    std::vector<std::vector<std::uint8_t>> frames(kFrames);
    for (auto& frame : frames) {
        frame.resize(sizes(random));
        for (auto& byte : frame) byte = static_cast<std::uint8_t>(random());
    }
    return frames;
}

// OpenSSL's AES-128-GCM with the key set once and a new nonce per message.
class PlainSeal {
public:
    PlainSeal() : context_(EVP_CIPHER_CTX_new()) {
        EVP_EncryptInit_ex(context_.get(), EVP_aes_128_gcm(), nullptr, kKey.data(), nullptr);
    }

    bool seal_frame(std::span<const std::uint8_t> frame, std::uint32_t index) {
        std::array<std::uint8_t, kVideoHeaderSize> header{};
        for (std::size_t offset = 0, k = 0; offset < frame.size(); offset += kShardSize, ++k) {
            const auto piece = frame.subspan(offset, std::min(kShardSize, frame.size() - offset));
            const auto nonce = video_nonce(kIv, index, static_cast<std::uint16_t>(k));
            header[2] = static_cast<std::uint8_t>(k);
            int written = 0;
            if (EVP_EncryptInit_ex(context_.get(), nullptr, nullptr, nullptr, nonce.data()) != 1 ||
                EVP_EncryptUpdate(context_.get(), nullptr, &written, header.data(), int(header.size())) != 1 ||
                EVP_EncryptUpdate(context_.get(), sealed_.data(), &written, piece.data(), int(piece.size())) != 1 ||
                EVP_EncryptFinal_ex(context_.get(), sealed_.data() + written, &written) != 1 ||
                EVP_CIPHER_CTX_ctrl(context_.get(), EVP_CTRL_GCM_GET_TAG, 16, sealed_.data() + piece.size()) != 1) {
                return false;
            }
            benchmark::DoNotOptimize(sealed_.data());
        }
        return true;
    }

private:
    struct Free {
        void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
    };
    std::unique_ptr<EVP_CIPHER_CTX, Free> context_;
    std::array<std::uint8_t, kShardSize + AesGcm::kTagSize> sealed_{};
};

bool packetise_and_seal(VideoPacketiser& packetiser, const AesGcm& cipher, std::span<const std::uint8_t> frame,
                        std::uint32_t index, std::vector<std::uint8_t>& datagram) {
    auto plan = packetiser.plan_frame(frame, true, true);
    if (!plan) return false;
    for (std::size_t k = 0; k < plan->packet_count(); ++k) {
        if (!seal_video_datagram(cipher, kIv, plan->header(k, index, 0, false), plan->payload(k), datagram)) {
            return false;
        }
        benchmark::DoNotOptimize(datagram.data());
    }
    return true;
}

double seconds_since(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

void BM_PacketiseSealParity(benchmark::State& state) {
    const auto frames =
        frames_around(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    const AesGcm cipher(kKey);
    VideoPacketiser packetiser(kParityPercent);
    PlainSeal plain;
    std::vector<std::uint8_t> datagram;
    std::uint32_t index = 0;
    std::size_t bytes = 0;
    double packetiser_seconds = 0;
    double plain_seconds = 0;
    for (auto _ : state) {
        const auto& frame = frames[++index % frames.size()];
        auto start = SteadyClock::now();
        const bool packetised = packetise_and_seal(packetiser, cipher, frame, index, datagram);
        const double elapsed = seconds_since(start);
        start = SteadyClock::now();
        const bool sealed = plain.seal_frame(frame, index);
        plain_seconds += seconds_since(start);
        if (!packetised || !sealed) {
            state.SkipWithError("sealing failed");
            return;
        }
        packetiser_seconds += elapsed;
        bytes += frame.size();
        state.SetIterationTime(elapsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["share_of_openssl"] = packetiser_seconds > 0 ? plain_seconds / packetiser_seconds : 0;
}

}  // namespace

// {frame bytes, variation in percent}
BENCHMARK(BM_PacketiseSealParity)
    ->ArgsProduct({{40'000, 100'000, 250'000}, {0, 10}})
    ->ArgNames({"bytes", "variation_percent"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
