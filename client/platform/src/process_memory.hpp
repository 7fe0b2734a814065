#pragma once

namespace lumaris::platform {

// How the allocator keeps the memory of a process whose sessions come and go, each with threads
// of its own. Left alone, the allocator gives threads arenas of their own (up to eight per core)
// and keeps what a thread freed in its arena for later, so an always-on host would sit at the size
// of all its sessions' busiest moments.

// Holds the allocator to the few arenas that the process's threads then share. Call it first
// thing in the process, before it starts threads.
void boundAllocatorArenas();

// Hands back to the system the memory that the allocator holds free. Walks every arena: call it
// off the UI thread.
void returnFreedMemoryToSystem();

}  // namespace lumaris::platform
