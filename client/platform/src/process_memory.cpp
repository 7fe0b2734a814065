#include "process_memory.hpp"

#include <malloc.h>

namespace lumaris::platform {
namespace {

// Measured with ten sessions in a row on an always-on host: with two arenas and a release after
// each session the host stays within a few MiB of its size after the first; with the default it
// grows by tens of MiB.
constexpr int kAllocatorArenas = 2;

}  // namespace

void boundAllocatorArenas() {
    mallopt(M_ARENA_MAX, kAllocatorArenas);
}

void returnFreedMemoryToSystem() {
    malloc_trim(0);
}

}  // namespace lumaris::platform
