#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "async/async_semaphore.hpp"
#include "async/async_timers.hpp"
#include "gamestream_backend.hpp"

namespace lumaris::service::macos_backend {

// The keys (set-1 scan codes) and mouse buttons (0 left to 4 forward) one session holds down.
struct SessionInputLedger {
    std::set<std::uint32_t> keys;
    std::set<std::uint8_t> buttons;
    bool empty() const { return keys.empty() && buttons.empty(); }
};

using FrameSize = std::pair<std::uint32_t, std::uint32_t>;

// The state every copy of the backend and every lease shares. Each map has its own mutex; none
// is held together with another, nor across a wait.
struct BackendState {
    explicit BackendState(std::shared_ptr<AsyncTimers> timers) : timers(std::move(timers)) {}

    const std::shared_ptr<AsyncTimers> timers;
    std::atomic<std::uint32_t> default_display{0};  // 0: the main display
    const bool default_capture_cursor = false;      // for captures without a session

    // Which sessions own a capture, and of which display.
    std::mutex display_mutex;
    std::map<GameStreamSessionId, std::uint32_t> session_displays;
    // The size of each session's encoded frames, against which its pointer positions are read.
    std::mutex frame_mutex;
    std::map<GameStreamSessionId, FrameSize> session_frames;
    // What each session holds down; held across the posting of keys and buttons.
    std::mutex ledger_mutex;
    std::map<GameStreamSessionId, SessionInputLedger> ledgers;

    // Serialises every native capture start, restart and lease operation of the backend.
    AsyncMutex start_lock;

    std::uint32_t display_of(GameStreamSessionId session);
    FrameSize frame_size_of(GameStreamSessionId session);
};

// A session's entries in the display and frame registries, removed when it goes.
class SessionDisplayRegistration {
public:
    // Fails when the session already owns a capture.
    static GameStreamBackendResult<SessionDisplayRegistration> create(std::shared_ptr<BackendState> state,
                                                                      std::optional<GameStreamSessionId> session,
                                                                      std::uint32_t display, FrameSize frame);
    SessionDisplayRegistration(SessionDisplayRegistration&& other) noexcept;
    SessionDisplayRegistration& operator=(SessionDisplayRegistration&&) = delete;
    ~SessionDisplayRegistration();

    void update(std::uint32_t display);
    void update_frame(FrameSize frame);

private:
    SessionDisplayRegistration(std::shared_ptr<BackendState> state, std::optional<GameStreamSessionId> session)
        : state_(std::move(state)), session_(session) {}

    std::shared_ptr<BackendState> state_;
    std::optional<GameStreamSessionId> session_;
};

// Width 1..7680 and height 1..4320, both even, 1..240 frames per second, 1..200000 kbit/s, and a
// codec the machine encodes in hardware.
GameStreamBackendResult<void> validate_demand(const GameStreamCaptureDemand& demand);
// Whether the capture-health breaker lets a capture start now.
GameStreamBackendResult<void> capture_health_allows_start();
// Whether the machine has a hardware HEVC encoder; asked once per process.
bool h265_hardware_supported();

}  // namespace lumaris::service::macos_backend
