#pragma once

#include <QJsonObject>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>

#include "core/async_quiescence_tracker.hpp"
#include "core/clock.hpp"
#include "core/peer_refusal_log.hpp"
#include "core/settings_notifier.hpp"
#include "data_channel.hpp"
#include "session/monitor_control_authority.hpp"
#include "session/monitor_control_request_serializer.hpp"
#include "session/remote_session_collaborators.hpp"

namespace lumaris::app {

using MonitorControlSend = std::function<webrtc::VoidResult(const std::string& text)>;

// What the monitor selection reads of its viewer session.
struct RemoteMonitorSelectionContext {
    Clock& clock;
    AsyncQuiescenceTracker& tracker;
    RemoteSessionConnectionManager& connectionManager;
    const SettingsNotifier& settings;
    std::function<bool()> sessionWorkBlocked;
    // The session is the data companion beside a GameStream session.
    std::function<bool()> companionMode;
    // Writes one text on the open data channel that carries monitor control; null without one.
    std::function<MonitorControlSend()> channel;
    std::function<std::int64_t()> connectionGeneration;
    std::function<bool()> connectionActive;
};

// The host's monitors as one viewer session sees them, and the switch between them: by a native
// GameStream reconnect, a message on the session's data channel, or the GameStream control path
// when no channel carries it or the channel stays silent. Beside GameStream every request carries
// a monitor-control authority, so that answers of an older session or selection are dropped.
// Lives on the UI loop; it may be destroyed while its work is suspended.
class RemoteMonitorSelection {
public:
    using MonitorInfoListener = std::function<void(int count, int index)>;

    static constexpr std::chrono::milliseconds kFallbackDelay{800};
    static constexpr std::chrono::milliseconds kReapplyDelay{800};

    explicit RemoteMonitorSelection(RemoteMonitorSelectionContext context);

    void selectMonitor(int output);
    void requestMonitorInfo();
    // Re-sends a selection other than the first output after a channel (re)opened.
    void reapplySelection();
    // A host's "monitor_info"; dropped unless it matches the reserved authority.
    void handleMonitorInfo(const QJsonObject& message);

    void setMonitorInfoListener(MonitorInfoListener listener) { listener_ = std::move(listener); }
    int selectedCaptureOutput() const { return selectedOutput_; }
    int monitorCount() const { return info_.count; }
    int selectedMonitorIndex() const { return info_.index; }

private:
    using Authority = GameStreamMonitorControlAuthority;
    using Lifetime = std::weak_ptr<void>;

    void requestOverDataChannel(std::optional<int> index);
    std::optional<Authority> reserveAuthority(bool advance);
    void scheduleFallback(Authority authority, std::optional<int> index);
    QCoro::Task<> viaControlPath(std::optional<int> index, std::optional<Authority> authority);
    QCoro::Task<> reconnectNative(int output);
    void apply(HostMonitorInfo info);

    RemoteMonitorSelectionContext context_;
    // The host's refused "monitor_info": a few lines a minute of each kind, then a count.
    PeerRefusalLog refusals_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
    int selectedOutput_ = 0;
    HostMonitorInfo info_;
    MonitorInfoListener listener_;
    std::optional<Authority> reserved_;
    std::optional<Authority> accepted_;
    bool protocol2Seen_ = false;
    MonitorControlRequestSerializer serializer_;
    std::list<std::unique_ptr<ClockTimer>> fallbacks_;
    std::unique_ptr<ClockTimer> reapplyTimer_;
};

}  // namespace lumaris::app
