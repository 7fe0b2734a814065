// Opening one 1,184-byte sealed video packet (1,168 bytes of shard and the tag, with its 16-byte
// header as associated data) through the library's `lumaris_gcm128_decrypt`, as a viewer's receive
// worker does per datagram, beside OpenSSL's AES-128-GCM with the cipher built once. Both are timed
// in alternating batches; `cost_vs_built_once` is the export's time over the built-once cipher's.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include "gamestream/aes_gcm.hpp"
#include "gamestream/media_datagram.hpp"
#include "lumaris_native.h"

namespace {

using namespace lumaris::service;
using SteadyClock = std::chrono::steady_clock;

// Packets opened per timed span. The index within the batch becomes the shard field, so it must
// fit 16 bits.
constexpr std::size_t kBatch = 64;
const std::array<std::uint8_t, 16> kKey = {7, 1, 4, 2, 8, 5, 7, 1, 4, 2, 8, 5, 7, 1, 4, 2};
const std::array<std::uint8_t, 16> kIv = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};

// A sealed datagram with the header that made it. The spans point into `datagram`, so they hold
// only while the packet lives and its bytes are not resized.
struct Packet {
    VideoPacketHeader header;
    std::vector<std::uint8_t> datagram;

    std::span<const std::uint8_t> associated() const { return std::span(datagram).first(kVideoHeaderSize); }
    std::span<const std::uint8_t> sealed() const { return std::span(datagram).subspan(kVideoHeaderSize); }
    // Built from the same header fields as at sealing, since another nonce would fail the tag
    // check. Both timed paths call this, so its cost falls on each.
    AesGcm::Nonce nonce() const { return video_nonce(kIv, header.frame_index, header.shard_field); }
};

std::vector<Packet> sealed_packets() {
    const AesGcm cipher(kKey);
    std::vector<Packet> packets(kBatch);
    std::vector<std::uint8_t> shard(kShardSize);
    for (std::size_t k = 0; k < packets.size(); ++k) {
        // The pattern wraps at 256 and shifts with the packet: for k = 3, byte 40 is 283 - 256 =
        // 27.
        for (std::size_t i = 0; i < shard.size(); ++i) shard[i] = static_cast<std::uint8_t>(i * 7 + k);
        // The frame index is the same for the whole batch, so the shard field alone sets the
        // packets' nonces apart under one key.
        packets[k].header = {.flags = 0x04, .shard_field = static_cast<std::uint16_t>(k), .frame_index = 9};
        (void)seal_video_datagram(cipher, kIv, packets[k].header, shard, packets[k].datagram);
    }
    return packets;
}

class BuiltOnce {
public:
    BuiltOnce() : context_(EVP_CIPHER_CTX_new()) {
        // Sets cipher and key but no nonce, so the key expansion happens here, outside the timed
        // loop.
        EVP_DecryptInit_ex(context_.get(), EVP_aes_128_gcm(), nullptr, kKey.data(), nullptr);
    }

    bool open(const Packet& packet, std::uint8_t* output) {
        auto* context = context_.get();
        const auto nonce = packet.nonce();
        const auto sealed = packet.sealed();
        // The tag ends the sealed bytes: 1,184 - 16 leaves 1,168 of ciphertext.
        const int length = static_cast<int>(sealed.size() - AesGcm::kTagSize);
        std::array<std::uint8_t, AesGcm::kTagSize> tag{};
        std::copy_n(sealed.data() + length, tag.size(), tag.begin());
        int written = 0;
        // Null cipher and key keep those from the constructor while the nonce starts a new
        // message. Associated data goes in first, with a null output, and the tag must be set
        // before the final call, which checks it. GCM writes nothing there, so `output + length`
        // may be the buffer's end.
        return EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
               EVP_DecryptUpdate(context, nullptr, &written, packet.associated().data(), int(kVideoHeaderSize)) == 1 &&
               EVP_DecryptUpdate(context, output, &written, sealed.data(), length) == 1 &&
               EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, int(tag.size()), tag.data()) == 1 &&
               EVP_DecryptFinal_ex(context, output + length, &written) == 1;
    }

private:
    struct Free {
        void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
    };
    std::unique_ptr<EVP_CIPHER_CTX, Free> context_;
};

bool open_with_export(const Packet& packet, std::uint8_t* output) {
    const auto nonce = packet.nonce();
    const auto associated = packet.associated();
    const auto sealed = packet.sealed();
    // Passes the raw key on every call, and counts as opened only if the result is the full 1,168
    // bytes.
    return lumaris_gcm128_decrypt(kKey.data(), nonce.data(), associated.data(), associated.size(), sealed.data(),
                                  sealed.size(), output) == static_cast<int32_t>(kShardSize);
}

void BM_Gcm128DecryptPerPacket(benchmark::State& state) {
    const auto packets = sealed_packets();
    BuiltOnce built_once;
    std::vector<std::uint8_t> output(kShardSize);
    double export_seconds = 0;
    double built_once_seconds = 0;
    for (auto _ : state) {
        auto start = SteadyClock::now();
        bool opened = true;
        // The call stands before `&& opened`, so a failure does not short-circuit the remaining
        // packets out of the timing.
        for (const auto& packet : packets) opened = open_with_export(packet, output.data()) && opened;
        const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
        start = SteadyClock::now();
        for (const auto& packet : packets) opened = built_once.open(packet, output.data()) && opened;
        built_once_seconds += std::chrono::duration<double>(SteadyClock::now() - start).count();
        if (!opened) {
            state.SkipWithError("a packet did not open");
            return;
        }
        benchmark::DoNotOptimize(output.data());
        export_seconds += elapsed;
        // Only the export's span counts as benchmark time; the OpenSSL span feeds just the ratio.
        state.SetIterationTime(elapsed);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
    // For example, 3 s against 2 s gives 1.5, the export being half as slow again.
    state.counters["cost_vs_built_once"] = built_once_seconds > 0 ? export_seconds / built_once_seconds : 0;
}

}  // namespace

// Each iteration opens a batch of 64 packets.
BENCHMARK(BM_Gcm128DecryptPerPacket)->UseManualTime()->Unit(benchmark::kMicrosecond);
