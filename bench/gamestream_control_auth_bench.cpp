#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "gamestream_control_auth/control_auth.hpp"

// Control datagram verification with 4 live sessions and a number of terminated sessions
// that are still registered (tombstones): every datagram is checked against every key.
namespace {

using namespace lumaris::service;

constexpr int kLiveSessions = 4;

SecretBytes<32> secret_for(GameStreamSessionId session_id) {
    SecretBytes<32> secret;
    for (std::size_t i = 0; i < 32; ++i) secret.mutable_span()[i] = static_cast<std::uint8_t>(session_id * 31 + i);
    return secret;
}

GameStreamControlAuth registered(int sessions) {
    GameStreamControlAuth auth;
    for (int id = 1; id <= sessions; ++id) {
        if (!auth.register_key(static_cast<GameStreamSessionId>(id), secret_for(id))) std::abort();
    }
    return auth;
}

// A key press of the last live session: 10 bytes of plaintext and the tag.
void BM_VerifyAuthenticatedInput(benchmark::State& state) {
    auto auth = registered(kLiveSessions + static_cast<int>(state.range(0)));
    const std::vector<std::uint8_t> plaintext{1, 42, 0, 0, 0, 4, 0x41, 0, 0, 0};
    const auto datagram = *protect_with_key(plaintext, derive_control_mac_key(secret_for(kLiveSessions)));
    for (auto _ : state) {
        auto verified = auth.verify(datagram);
        if (!verified || verified->session_id() != kLiveSessions) state.SkipWithError("did not authenticate");
        benchmark::DoNotOptimize(verified);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["registered"] = static_cast<double>(kLiveSessions + state.range(0));
}
BENCHMARK(BM_VerifyAuthenticatedInput)->ArgName("tombstones")->Arg(0)->Arg(4)->Arg(12);

// A flood of the largest datagrams that authenticate as nobody.
void BM_RejectGarbage8192(benchmark::State& state) {
    auto auth = registered(kLiveSessions + static_cast<int>(state.range(0)));
    std::vector<std::uint8_t> garbage(8192);
    std::mt19937 random(7);
    for (auto& byte : garbage) byte = static_cast<std::uint8_t>(random());
    for (auto _ : state) {
        const auto verified = auth.verify(garbage);
        if (verified) state.SkipWithError("garbage authenticated");
        benchmark::DoNotOptimize(verified);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(garbage.size()));
    state.counters["registered"] = static_cast<double>(kLiveSessions + state.range(0));
}
BENCHMARK(BM_RejectGarbage8192)->ArgName("tombstones")->Arg(0)->Arg(4)->Arg(12);

}  // namespace
