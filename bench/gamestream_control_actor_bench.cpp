/*
 * Times one request at a time on a viewer's connection, by hand, from the first send to the
 * matching answer. All sessions are registered and the viewer, which belongs to the last of them,
 * is connected before the optional flood thread starts. Each iteration sends a mouse move with a
 * new sequence number and resends it until the acknowledgement of that number arrives or the tries
 * run out. The times are collected across the iterations and then sorted for the percentiles.
 */
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "control_actor_harness.hpp"

// How long the control actor takes to acknowledge a legitimate viewer's input, from the send to
// the authenticated answer, with 4 sessions registered, alone and while another socket floods
// the control port with 8192-byte garbage. The viewer retransmits an unanswered request after
// 20 ms, as a real one does; datagrams the flood pushed out of the socket's receive queue show
// as retransmissions.
namespace {

using namespace lumaris::service;
using namespace lumaris::service::testing_support;
using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr int kSessions = 4;
constexpr auto kRetransmitAfter = 20ms;
// With 20 ms per try, an input is given up after about 5 seconds.
constexpr int kMaxTries = 250;

// Sends random 8192-byte datagrams to the port as fast as one thread can, until stopped.
class GarbageFlood {
public:
    explicit GarbageFlood(asio::ip::udp::endpoint target) : target_(target) {
        thread_ = std::thread([this] { run(); });
    }
    ~GarbageFlood() {
        stop_ = true;
        thread_.join();
    }
    std::uint64_t sent() const { return sent_; }

private:
    void run() {
        asio::io_context io;
        asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        // A full send buffer then makes send_to fail at once instead of blocking, so the loop
        // keeps checking stop_.
        socket.non_blocking(true);
        std::vector<std::uint8_t> garbage(8192);
        std::mt19937 random(11);
        std::ranges::generate(garbage, [&] { return static_cast<std::uint8_t>(random()); });
        while (!stop_) {
            // Just one byte changes per datagram, which keeps the generator from slowing the
            // flood.
            garbage[0] = static_cast<std::uint8_t>(random());
            boost::system::error_code error;
            // Counts datagrams handed to the socket, whether or not the port received them; failed
            // sends are skipped.
            if (socket.send_to(asio::buffer(garbage), target_, 0, error) == garbage.size()) ++sent_;
        }
    }

    asio::ip::udp::endpoint target_;
    std::atomic<bool> stop_ = false;
    std::atomic<std::uint64_t> sent_ = 0;
    std::thread thread_;
};

void BM_InputAcknowledgement(benchmark::State& state) {
    ControlActorHarness harness;
    std::vector<LaunchedSession> sessions;
    for (int i = 0; i < kSessions; ++i) {
        sessions.push_back(harness.launch());
        if (!harness.register_session(sessions.back())) return state.SkipWithError("registration failed");
    }
    auto viewer = harness.connect(sessions.back());
    // Declared after the harness, so the flood ends before the actor it targets is destroyed.
    std::optional<GarbageFlood> flood;
    if (state.range(0) != 0) flood.emplace(harness.actor->local_addr());

    std::uint32_t sequence = 1;
    std::uint64_t retransmissions = 0;
    std::vector<double> latencies_us;
    for (auto _ : state) {
        ++sequence;
        const auto request = mouse_move_request(sequence, 1, -1);
        const auto expected = generic_ack_plaintext(sequence);
        // Taken once, before the first try, so a lost request costs its wait: an answer 0.1 ms
        // after the second send counts as about 20.1 ms.
        const auto start = std::chrono::steady_clock::now();
        bool answered = false;
        for (int tries = 0; tries < kMaxTries && !answered; ++tries) {
            if (tries > 0) ++retransmissions;
            viewer->send(request);
            const auto deadline = std::chrono::steady_clock::now() + kRetransmitAfter;
            while (!answered) {
                // Cut to whole milliseconds, so less than 1 ms left counts as none and ends the
                // wait.
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left <= 0ms) break;
                const auto answer = viewer->receive(left);
                if (!answer) break;
                // A late answer to an earlier sequence number does not match, and the wait goes on
                // with the time left.
                answered = *answer == expected;
            }
        }
        if (!answered) return state.SkipWithError("input was never acknowledged");
        const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
        state.SetIterationTime(elapsed.count());
        latencies_us.push_back(elapsed.count() * 1e6);
    }
    std::ranges::sort(latencies_us);
    const auto percentile = [&](double p) {
        // The index is rounded down: of 1000 samples, 0.99 * 999 = 989.01 picks the one at 989.
        // The check for none also keeps size() - 1 from wrapping.
        return latencies_us.empty() ? 0.0 : latencies_us[static_cast<std::size_t>(p * (latencies_us.size() - 1))];
    };
    state.counters["p50_us"] = percentile(0.50);
    state.counters["p99_us"] = percentile(0.99);
    state.counters["retransmissions"] = static_cast<double>(retransmissions);
    if (flood) {
        state.counters["garbage_per_s"] =
            benchmark::Counter(static_cast<double>(flood->sent()), benchmark::Counter::kIsRate);
    }
}
BENCHMARK(BM_InputAcknowledgement)->ArgName("flood")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
