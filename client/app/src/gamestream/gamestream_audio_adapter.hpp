#pragma once

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/async_event.hpp"
#include "core/clock.hpp"
#include "gamestream/gamestream_audio_backend.hpp"
#include "gamestream/gamestream_error.hpp"
#include "gamestream/gs_audio_packet_handler.hpp"

namespace lumaris::app {

enum class GameStreamAudioAdapterPhase { uninitialized, initializing, ready, failed, disposed };

struct GameStreamAudioAdapterState {
    GameStreamAudioAdapterPhase phase = GameStreamAudioAdapterPhase::uninitialized;
    // Only when failed.
    std::optional<QString> error;

    bool operator==(const GameStreamAudioAdapterState&) const = default;
};

// Hands a session's decrypted Opus packets to a back-end one at a time, always the newest waiting
// packet next: while a submit is outstanding, a newer packet replaces the one waiting. Audio is
// lossy, and an audio failure never ends the session: the adapter fails closed, lets go of the
// back-end and reports its state. Lives on the UI loop, owned through a shared pointer.
class GameStreamAudioAdapter : public std::enable_shared_from_this<GameStreamAudioAdapter> {
public:
    static constexpr std::size_t kMaxPacketBytes = GameStreamAudioBackend::kMaxPacketBytes;
    static constexpr std::chrono::seconds kDrainLimit{2};
    static constexpr std::chrono::seconds kBackendDisposeLimit{3};

    using RegisterDecoder = std::function<std::expected<void, GameStreamError>(GsAudioPacketHandler handler)>;
    using UnregisterDecoder = std::function<void(const GsAudioPacketHandler& handler)>;
    using StateListener = std::function<void(const GameStreamAudioAdapterState& state)>;

    // `clock` must outlive the adapter and its work.
    static std::shared_ptr<GameStreamAudioAdapter> create(std::shared_ptr<GameStreamAudioBackend> backend, Clock& clock,
                                                          std::function<void()> onPlaybackStarted,
                                                          StateListener onStateChanged);

    // True once ready; false when it failed or was disposed meanwhile. A second call fails.
    QCoro::Task<std::expected<bool, GameStreamError>> initialize(RegisterDecoder registerDecoder,
                                                                 UnregisterDecoder unregisterDecoder);
    // Final; waits for a running submit (2 s at most) and the back-end's disposal (3 s at most).
    QCoro::Task<> dispose();

    const GameStreamAudioAdapterState& state() const { return state_; }
    // Packets dropped here or reported dropped by the player, and packets the back-end took.
    std::int64_t droppedPackets() const { return droppedPackets_; }
    std::int64_t submittedPackets() const { return submittedPackets_; }

private:
    GameStreamAudioAdapter(std::shared_ptr<GameStreamAudioBackend> backend, Clock& clock,
                           std::function<void()> onPlaybackStarted, StateListener onStateChanged);

    QCoro::Task<bool> failInitialization(QString error);
    void onPacket(std::span<const std::uint8_t> packet);
    void startDraining();
    QCoro::Task<> drain(std::shared_ptr<AsyncEvent> done);
    void failClosed(const QString& error);
    QCoro::Task<> shutDown(bool waitForDrain);
    void unregister();
    QCoro::Task<> disposeBackend();
    void setState(GameStreamAudioAdapterState state);
    bool isReady() const { return state_.phase == GameStreamAudioAdapterPhase::ready; }

    const std::shared_ptr<GameStreamAudioBackend> backend_;
    Clock& clock_;
    const std::function<void()> onPlaybackStarted_;
    const StateListener onStateChanged_;

    GameStreamAudioAdapterState state_;
    std::optional<std::vector<std::uint8_t>> queued_;
    UnregisterDecoder unregisterDecoder_;
    GsAudioPacketHandler handler_;
    // Set when the running drain ends.
    std::shared_ptr<AsyncEvent> drainDone_;
    bool draining_ = false;
    bool backendDisposed_ = false;
    std::int64_t generation_ = 0;
    std::int64_t droppedPackets_ = 0;
    std::int64_t submittedPackets_ = 0;
};

}  // namespace lumaris::app
