/*
 * Asks the host to report or switch its monitors and keeps the latest answer. A request goes over
 * the data channel if there is one and otherwise over the control path; beside GameStream, a timer
 * repeats it over the control path unless an answer was accepted first. `reserved_` is the
 * authority of the newest request and `accepted_` that of the last accepted answer, and comparing
 * them is how late work is dropped. Answers from both paths end in `apply`. Coroutines must check
 * their weak lifetime after each wait before they touch a member.
 */
#include "session/remote_monitor_selection.hpp"

#include <QJsonValue>

#include "core/host_monitor_limit.hpp"
#include "core/task_start.hpp"
#include "session/remote_session_log.hpp"

namespace lumaris::app {
namespace {

// Used for log text only. The snake-case key wins whenever it is present, even if it holds null;
// objects, arrays and missing values all read "null".
QString rawValue(const QJsonObject& message, QStringView snake, QStringView camel) {
    const QJsonValue value = message.contains(snake) ? message.value(snake) : message.value(camel);
    if (value.isString()) return value.toString();
    if (value.isDouble()) return QString::number(value.toDouble(), 'g', 17);
    if (value.isBool()) return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return QStringLiteral("null");
}

}  // namespace

// `refusals_` takes its clock from `context_`, so `context_` must stay declared before it in the
// class.
RemoteMonitorSelection::RemoteMonitorSelection(RemoteMonitorSelectionContext context)
    : context_(std::move(context)), refusals_(context_.clock, remoteSessionLog()) {}

void RemoteMonitorSelection::selectMonitor(int output) {
    if (context_.sessionWorkBlocked()) return;
    // Stored before a path is chosen, so that the selection can be re-applied later even if this
    // request gets no answer.
    selectedOutput_ = output;
    RemoteSessionConnectionManager& manager = context_.connectionManager;
    manager.rememberGameStreamMonitorIntent(output);
    const bool nativeResolution = context_.settings.settings().streamResolution == u"Native";
    const bool direct = manager.gameStreamDirectMode();
    const bool nativeReconnectRunning = manager.nativeMonitorReconnectRunning();
    // Native resolution with direct mode or a running reconnect only reconnects. Direct mode at
    // another resolution reconnects and also sends the request below. Without direct mode, every
    // other combination only sends the request.
    if (direct || (nativeResolution && nativeReconnectRunning)) context_.tracker.track(reconnectNative(output));
    if (nativeResolution && (direct || nativeReconnectRunning)) return;
    requestOverDataChannel(output);
}

void RemoteMonitorSelection::requestMonitorInfo() {
    if (context_.sessionWorkBlocked()) return;
    requestOverDataChannel(std::nullopt);
}

QCoro::Task<> RemoteMonitorSelection::reconnectNative(int output) {
    // Taken before the first suspension; the expiry test must come first afterwards, since
    // `context_` is gone once the selection is destroyed.
    const Lifetime lifetime = lifetime_;
    const bool reconnected = co_await context_.connectionManager.reconnectForNativeGameStreamMonitor(output);
    if (lifetime.expired() || !reconnected || context_.sessionWorkBlocked()) co_return;
    qCInfo(remoteSessionLog).noquote()
        << QStringLiteral("Reconnected Native GameStream on host monitor %1").arg(output);
    // The new stream's host tells which monitor it shows, for the picker to show it too.
    requestMonitorInfo();
}

// An empty index asks for the monitor list; a set one selects that output.
void RemoteMonitorSelection::requestOverDataChannel(std::optional<int> index) {
    const bool select = index.has_value();
    std::optional<Authority> authority;
    if (context_.companionMode()) {
        authority = reserveAuthority(select);
        // With no authority to put in a message, the data channel is skipped and no fallback timer
        // is started.
        if (!authority) {
            context_.tracker.track(viaControlPath(index, std::nullopt));
            return;
        }
    } else {
        // Outside companion mode, requests carry no authority, so one left from earlier must not
        // be used to judge the answers.
        reserved_.reset();
        protocol2Seen_ = false;
    }
    const MonitorControlSend send = context_.channel();
    if (!send) {
        context_.tracker.track(viaControlPath(index, authority));
        return;
    }
    const InputMessage message = monitorControlMessage(select ? "select_monitor" : "get_monitors", index, authority);
    if (const auto sent = send(message.dump()); !sent) {
        qCWarning(remoteSessionLog).noquote() << (select ? QStringLiteral("Failed to select monitor: ")
                                                         : QStringLiteral("Failed to request monitor info: ")) +
                                                     QString::fromStdString(sent.error().message());
        // A failed send goes to the control path at once, but only with an authority; otherwise
        // the warning is all that happens.
        if (authority) context_.tracker.track(viaControlPath(index, authority));
    }
    // The timer recognises an answered request by its authority, so a request without one gets no
    // timer.
    if (authority) scheduleFallback(*authority, index);
    if (select)
        qCInfo(remoteSessionLog).noquote() << QStringLiteral("Requested host monitor switch to output %1").arg(*index);
}

std::optional<GameStreamMonitorControlAuthority> RemoteMonitorSelection::reserveAuthority(bool advance) {
    const auto next = context_.connectionManager.reserveGameStreamMonitorControlAuthority(advance);
    // The selection generation is left out on purpose of this comparison: a new selection within
    // one session keeps what was learned about the protocol, while a new session or a failed
    // reservation forgets it.
    const bool sameSession = reserved_ && next && reserved_->gameSession == next->gameSession &&
                             reserved_->signalingEpoch == next->signalingEpoch;
    if (!sameSession) {
        protocol2Seen_ = false;
        accepted_.reset();
    }
    reserved_ = next;
    return next;
}

void RemoteMonitorSelection::scheduleFallback(Authority authority, std::optional<int> index) {
    // The slot is created first because the callback captures its iterator. A list keeps that
    // iterator valid while other timers come and go.
    fallbacks_.push_back(nullptr);
    const auto slot = std::prev(fallbacks_.end());
    *slot = context_.clock.startTimer(kFallbackDelay, [this, slot, authority, index] {
        // Moving the timer into a local keeps it alive until the callback returns, although its
        // slot is erased right away.
        const auto timer = std::move(*slot);
        fallbacks_.erase(slot);
        // Nothing is left to do if this authority was already answered, if a different one has
        // been reserved since, or if the connection manager no longer regards it as current.
        if (context_.sessionWorkBlocked() || accepted_ == authority || reserved_ != authority ||
            !context_.connectionManager.gameStreamMonitorControlAuthorityIsCurrent(authority)) {
            return;
        }
        context_.tracker.track(viaControlPath(index, authority));
    });
}

// Both parameters are taken by value because the coroutine outlives the call that started it.
QCoro::Task<> RemoteMonitorSelection::viaControlPath(std::optional<int> index, std::optional<Authority> authority) {
    if (context_.sessionWorkBlocked()) co_return;
    const Lifetime lifetime = lifetime_;
    const std::int64_t generation = context_.connectionGeneration();
    // Reads the selection only while it lives; the serializer calls it after each wait.
    const auto isCurrent = [this, lifetime, generation] {
        // The expiry test stands first so that the short circuit keeps `context_` untouched after
        // destruction. The generation ties the work to the connection it began on.
        return !lifetime.expired() && !context_.sessionWorkBlocked() && context_.connectionActive() &&
               context_.connectionGeneration() == generation;
    };
    // The request captures this pointer instead of `this`, so running it does not read the
    // selection.
    RemoteSessionConnectionManager* manager = &context_.connectionManager;
    try {
        // Named, not built inside the co_await: g++ 12 destroys such temporaries twice.
        auto request = [manager, index, authority] { return manager->gameStreamMonitorControl(index, authority); };
        const auto answer = co_await serializer_.run(generation, isCurrent, std::move(request));
        if (lifetime.expired()) co_return;
        if (!answer) {
            qCDebug(remoteSessionLog) << "Monitor control unavailable: no channel and no answer";
            co_return;
        }
        // Checked again because the session or the reservation may have changed during the wait.
        if (!isCurrent() || (authority && reserved_ != authority)) co_return;
        // Recorded before the listener runs; a pending fallback with the same authority then does
        // nothing.
        accepted_ = authority;
        apply(*answer);
    } catch (...) {
        if (lifetime.expired()) co_return;
        qCWarning(remoteSessionLog).noquote() << QStringLiteral("Monitor control over the control path failed: ") +
                                                     describeFailure(std::current_exception());
    }
}

void RemoteMonitorSelection::apply(HostMonitorInfo info) {
    // A count of 0 becomes 1 and an index of -1 becomes 0. The members are set before the listener
    // is called, so it can already read the new values.
    info_ = {std::max(info.count, 1), std::max(info.index, 0)};
    if (listener_) listener_(info_.count, info_.index);
}

void RemoteMonitorSelection::reapplySelection() {
    // Output 0 is also the initial value, so it means there is nothing to re-send.
    if (selectedOutput_ == 0 || context_.sessionWorkBlocked()) return;
    reapplyTimer_ = context_.clock.startTimer(kReapplyDelay, [this] {
        // Held locally because `selectMonitor` runs inside this callback. The output is read when
        // the timer fires, so a choice made during the delay is the one sent.
        const auto timer = std::move(reapplyTimer_);
        if (context_.sessionWorkBlocked() || selectedOutput_ == 0) return;
        qCInfo(remoteSessionLog).noquote()
            << QStringLiteral("Re-applying monitor selection %1 after reconnect").arg(selectedOutput_);
        selectMonitor(selectedOutput_);
    });
}

void RemoteMonitorSelection::handleMonitorInfo(const QJsonObject& message) {
    if (!monitorInfoMessageMatchesAuthority(message, reserved_, protocol2Seen_)) {
        static const QString kStale = QStringLiteral("Ignoring stale, downgraded, or mismatched monitor_info");
        // The fixed text serves as the kind and the changing values go only into the detail, so
        // that repeated refusals count as one kind.
        refusals_.refuse({}, kStale,
                         kStale + QStringLiteral(" (session=%1, epoch=%2, generation=%3)")
                                      .arg(rawValue(message, u"gamesession", u"gameSessionId"),
                                           rawValue(message, u"signaling_epoch", u"signalingEpoch"),
                                           rawValue(message, u"selection_generation", u"selectionGeneration")));
        return;
    }
    // A message refused here leaves `accepted_` unchanged, so a pending fallback can still ask
    // over the control path.
    const std::optional<HostMonitorInfo> info = readHostMonitorInfo(message);
    if (!info) {
        static const QString kBeyond = QStringLiteral("Ignoring monitor_info beyond %1 monitors").arg(kMaxHostMonitors);
        refusals_.refuse(
            {}, kBeyond,
            kBeyond + QStringLiteral(" (count=%1, index=%2)")
                          .arg(rawValue(message, u"count", u"count"), rawValue(message, u"index", u"index")));
        return;
    }
    // Once set, the flag goes into every later match until another session is reserved or a
    // request is made outside companion mode.
    if (monitorInfoProtocol(message) >= 2) protocol2Seen_ = true;
    accepted_ = reserved_;
    static const QString kKind = QStringLiteral("Host monitor info");
    refusals_.log(QtInfoMsg, {}, kKind,
                  kKind + QStringLiteral(": count=%1, index=%2").arg(info->count).arg(info->index));
    apply(*info);
}

}  // namespace lumaris::app
