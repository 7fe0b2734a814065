#pragma once

#include <QObject>

#include <chrono>

#include "gamestream_host_native_bridge.hpp"
#include "host_command_queue.hpp"

class QApplication;

namespace lumaris::program {

// The application's delegate: closing the last window does not end the process, reopening
// brings the main window back, and quitting stops the native GameStream host first. Main thread.
class AppDelegate final : public QObject {
public:
    // How long quitting waits for the host command queue to drain up to the stop; longer than the
    // native host's own clean-up bound.
    static constexpr std::chrono::seconds kTerminationStopLimit{20};

    // Connects to the application's quit; the queue and the bridge must outlive it.
    AppDelegate(QApplication& application, HostCommandQueue& commands, MacOSGameStreamHostNativeBridge& host);

    static bool applicationShouldTerminateAfterLastWindowClosed() { return false; }
    // Brings the main window (else the first window) to the front, whatever is visible.
    void applicationShouldHandleReopen();
    // Runs the termination stop on the host command queue and waits for it.
    void applicationWillTerminate();

private:
    HostCommandQueue& commands_;
    MacOSGameStreamHostNativeBridge& host_;
};

}  // namespace lumaris::program
