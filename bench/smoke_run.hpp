#pragma once

#include <cstdlib>

namespace lumaris::bench {

// Whether this run only proves that the benchmark still works (CTest runs every benchmark once so):
// a benchmark with a fixed length then does the least that still exercises it.
inline bool smokeRun() {
    return std::getenv("LUMARIS_BENCH_SMOKE") != nullptr;
}

}  // namespace lumaris::bench
