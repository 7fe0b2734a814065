#pragma once

#include <QJsonObject>
#include <QString>

#include <chrono>

#include "await_task.hpp"
#include "fake_clock.hpp"
#include "gamestream/gamestream_fec_assembly.hpp"

namespace lumaris::app::testing {

// The GameStream host of the built native library, driven through its JSON command bridge in
// this process as host mode drives it. The library stays loaded: its host's threads run until the
// process ends. The host captures and injects on the synthetic display, never on a real session.
class NativeHostBridge {
public:
    NativeHostBridge();

    bool isOpen() const { return command_ != nullptr && free_ != nullptr; }
    QJsonObject call(const QString& method, QJsonObject arguments = {}) const;
    // The library's parity repair.
    GameStreamFecReconstruct fecReconstruct() const;
    // Whether the process's capture is backing off after a native failure (such as an encode that
    // missed its watchdog): the host refuses launches until the back-off ends.
    bool captureBacksOff() const;

private:
    void* handle_ = nullptr;
    char* (*command_)(const char*) = nullptr;
    void (*free_)(char*) = nullptr;
};

// The one bridge of the process.
const NativeHostBridge& nativeHostBridge();

// Runs the event loop, moving the clock 1 ms after each 5 ms of real time, until `done` holds.
// The host answers over loopback in far less than the 5 s of real time that the session's
// shortest limit, 1 s of fake time, then takes. A busy machine stretches each step, so the wait
// also ends after `realLimit`: a condition that never holds fails the test instead of outlasting
// its run's time limit.
template <typename Done>
bool driveUntil(FakeClock& clock, Done done, int steps = 20000,
                std::chrono::milliseconds realLimit = std::chrono::minutes(2)) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + realLimit;
    for (int step = 0; step < steps && std::chrono::steady_clock::now() < deadline; ++step) {
        if (waitUntil(done, 5ms)) return true;
        clock.advance(1ms);
    }
    return done();
}

}  // namespace lumaris::app::testing
