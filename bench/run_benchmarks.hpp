#pragma once

#include <benchmark/benchmark.h>

#include <deque>
#include <string>
#include <utility>

namespace lumaris::bench {

// What benchmark_main does, for a benchmark whose main() owns what must outlive the runs (a Qt
// application, an X server): runs the benchmarks that the arguments select.
inline int runBenchmarks(int& argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Ends the run of `state` with `message`; the library reads the message after the run, so it is
// kept until the program ends.
inline void skip(benchmark::State& state, std::string message) {
    static std::deque<std::string> messages;
    state.SkipWithError(messages.emplace_back(std::move(message)).c_str());
}

}  // namespace lumaris::bench
