#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "gamestream_host_native_bridge.hpp"

namespace lumaris::program::testing {

// The built library's own host-command functions, with every request and answer recorded on the
// way, and each call's start and end in `events`. Function pointers cannot carry state, so the
// recording is process-wide; `reset` starts a test afresh.
struct HostLibraryRecording {
    std::mutex lock;
    std::vector<std::string> requests;
    std::vector<std::string> answers;
    std::vector<std::string> events;
    int loads = 0;

    void reset();
    // Copies taken under the lock.
    std::vector<std::string> requestsSoFar();
    std::vector<std::string> eventsSoFar();
};

HostLibraryRecording& hostLibraryRecording();

// Loads the library in `frameworksDirectory` as the program does and hands out the recording
// functions instead of the library's own.
HostCommandLoader recordingHostLibraryLoader(QString frameworksDirectory = LUMARIS_NATIVE_FRAMEWORKS_DIR);

}  // namespace lumaris::program::testing
