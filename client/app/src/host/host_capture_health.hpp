#pragma once

#include <QString>

#include <chrono>
#include <cstdint>

#include "host/native_bridge.hpp"

namespace lumaris::app {

// The capture-health breaker of liblumaris_native as host mode reads it before a capture starts.
// Read afresh at every check: the breaker also changes under the native capture bridge and the
// program's WebRTC capturer.
struct HostCaptureHealth {
    static constexpr std::int32_t kHealthy = 0;
    static constexpr std::int32_t kFailed = 1;
    static constexpr std::int32_t kStopFailed = 4;

    std::int32_t state = kHealthy;
    std::int32_t reason = 0;
    std::chrono::milliseconds remaining{0};
    std::uint64_t generation = 0;
    bool transitionInFlight = false;
    bool orphanedTransition = false;

    static HostCaptureHealth from(const MacOSCaptureHealthStatus& status);

    bool operator==(const HostCaptureHealth&) const = default;

    // The back-off is over and one probe start may be tried, unless an orphaned stop still hangs.
    bool canAttemptHalfOpen() const;
    bool blocksCapture() const;
    // Admission's test: healthy and idle, or ready for a probe.
    bool admitsCapture() const;
};

// When a refused viewer should try again: 1 ms to 300 s.
std::chrono::milliseconds macCaptureCircuitRetryAfter(const HostCaptureHealth& health);
// The host log's text for an open circuit, naming the cause of the last failure.
QString macCaptureCircuitMessage(const HostCaptureHealth& health);

// Where host mode reads the breaker.
class HostCaptureCircuit {
public:
    virtual ~HostCaptureCircuit() = default;
    virtual HostCaptureHealth status() const = 0;
};

// The breaker of the loaded native library; healthy when the library cannot tell. `native` must
// outlive it.
class NativeHostCaptureCircuit final : public HostCaptureCircuit {
public:
    explicit NativeHostCaptureCircuit(const NativeBridge& native) : native_(native) {}
    HostCaptureHealth status() const override { return HostCaptureHealth::from(native_.macCaptureHealthStatus()); }

private:
    const NativeBridge& native_;
};

}  // namespace lumaris::app
