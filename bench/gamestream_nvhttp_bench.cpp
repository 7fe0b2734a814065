#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>

#include "support/nvhttp_test_host.hpp"
#include "support/tls_test_client.hpp"

// `/serverinfo` requests per second over TLS on loopback, 16 clients at a time. NVHTTP serves
// one request per connection, so every request pays a TCP connect and a full TLS handshake;
// the host serves them on two threads, as the host runtime does. Each client has a loopback
// address of its own, since the host lets one address hold only a few connections.
namespace {

using namespace lumaris::service;

testing::NvHttpTestHost& host() {
    static const auto instance = std::make_unique<testing::NvHttpTestHost>();
    return *instance;
}

void BM_ServerInfoOverTls(benchmark::State& state) {
    static std::once_flag started;
    std::call_once(started, [] { host(); });
    const std::string request = "GET /serverinfo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string source = "127.0.1." + std::to_string(state.thread_index() + 1);
    for (auto _ : state) {
        const auto exchange = testing::tls_exchange(host().port, request, TLS1_2_VERSION, TLS1_3_VERSION,
                                                    std::chrono::seconds(10), source.c_str());
        if (!exchange.received.starts_with("HTTP/1.1 200 OK\r\n")) {
            state.SkipWithError("a request was not served");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ServerInfoOverTls)->Threads(16)->UseRealTime();

}  // namespace
