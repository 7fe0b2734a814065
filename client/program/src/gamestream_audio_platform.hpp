#pragma once

#include <memory>

#include "audio_output.hpp"
#include "gamestream_video_platform.hpp"
#include "serial_queue.hpp"

namespace lumaris::program {

// What GameStream audio playback stands on: the output chosen for the process, the serial queues
// and the way to the main thread.
struct GameStreamAudioPlatform {
    std::shared_ptr<platform::AudioOutput> output;
    std::shared_ptr<platform::Dispatch> dispatch;
    MainThreadPost postToMain;
};

// PulseAudio when a server answers, else the null output, on the system's timers and the Qt main
// thread; the choice is made in the background and logged. One per process.
GameStreamAudioPlatform systemGameStreamAudioPlatform();

}  // namespace lumaris::program
