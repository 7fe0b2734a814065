#pragma once

#include <benchmark/benchmark.h>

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

}  // namespace lumaris::bench
