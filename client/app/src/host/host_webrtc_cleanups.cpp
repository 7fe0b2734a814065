/*
 * Bounds WebRTC tear-down at two levels. closeAndDispose gives one connection's close a limit and
 * then releases it, with later calls for that connection joining through a shared event.
 * superviseGroup waits a longer limit for a whole group, while the group itself runs in
 * followGroup, apart from the timed wait. A group can therefore outlast its limit, and followGroup
 * lifts the stalled state when it finally ends.
 */
#include "host/host_webrtc_cleanups.hpp"

#include <QLoggingCategory>

#include <exception>

#include "core/bounded_task.hpp"
#include "core/task_start.hpp"
#include "host/host_service_log.hpp"

namespace lumaris::app {

// Held by shared_ptr in both superviseGroup and followGroup, so it lives until the later of the
// two is done with it. The raw owner pointer may be used only while ownerAlive has not expired.
struct HostWebRtcCleanups::GroupState {
    HostWebRtcCleanups* owner = nullptr;
    std::weak_ptr<bool> ownerAlive;
    std::int64_t generation = 0;
    AsyncEvent settled;
};

HostWebRtcCleanups::HostWebRtcCleanups(Clock& clock, HostWebRtcCleanupHooks hooks)
    : clock_(clock), hooks_(std::move(hooks)) {}

QCoro::Task<> HostWebRtcCleanups::closeAndDispose(std::shared_ptr<void> connection, QString label,
                                                  std::function<QCoro::Task<>()> close, std::function<void()> release) {
    if (!connection) co_return;
    // Entries leave the map only here, once their connection has expired. Until then a finished
    // entry stays, so a repeated call finds it and does not close the connection again.
    std::erase_if(closes_, [](const auto& entry) { return entry.first.expired(); });
    const std::weak_ptr<void> key = connection;
    if (const auto running = closes_.find(key); running != closes_.end()) {
        const std::shared_ptr<AsyncEvent> done = running->second;
        // Dropped before the wait so that a joining call does not keep the connection alive.
        connection.reset();
        co_await done->wait();
        co_return;
    }
    const auto done = std::make_shared<AsyncEvent>();
    // Registered before runClose starts, because a QCoro task runs at once up to its first
    // suspension and a nested call must already find the entry.
    closes_.emplace(key, done);
    connection.reset();
    runClose(clock_, std::move(label), std::move(close), std::move(release), done);
    co_await done->wait();
}

QCoro::Task<> HostWebRtcCleanups::runClose(Clock& clock, QString label, std::function<QCoro::Task<>()> close,
                                           std::function<void()> release, std::shared_ptr<AsyncEvent> done) {
    // Named rather than temporaries: g++ 12 destroys temporaries of a co_await expression twice.
    BoundedTask closing = [close] { return startTask(close); };
    BoundedTaskHandlers handlers{
        .onError =
            [label](std::exception_ptr error) {
                qCWarning(hostServiceLog).noquote()
                    << QStringLiteral("Failed to close %1 peer connection: %2").arg(label, describeFailure(error));
            },
        .onTimeout = {}};
    const BoundedTaskOutcome outcome =
        co_await runBoundedTask(clock, std::move(closing), kPeerCloseLimit, std::move(handlers));
    if (outcome == BoundedTaskOutcome::TimedOut) {
        qCWarning(hostServiceLog).noquote() << QStringLiteral("%1 peer connection close exceeded %2ms; forcing dispose")
                                                   .arg(label)
                                                   .arg(std::chrono::milliseconds(kPeerCloseLimit).count());
    }
    try {
        // Runs after success, failure and timeout alike. An exception is caught here because done
        // must still be set, or every joined caller would wait forever.
        if (release) release();
    } catch (...) {
        qCWarning(hostServiceLog).noquote() << QStringLiteral("Failed to dispose %1 peer connection: %2")
                                                   .arg(label, describeFailure(std::current_exception()));
    }
    done->set();
}

QCoro::Task<> HostWebRtcCleanups::followGroup(std::shared_ptr<GroupState> state, QCoro::Task<> group) {
    try {
        co_await std::move(group);
    } catch (...) {
        qCWarning(hostServiceLog).noquote()
            << QStringLiteral("WebRTC cleanup failed: %1").arg(describeFailure(std::current_exception()));
    }
    state->settled.set();
    // The group may outlive the object, so this comes before the first use of the owner pointer.
    if (state->ownerAlive.expired()) co_return;
    HostWebRtcCleanups& owner = *state->owner;
    // Only the newest group lifts the stall. If group 3 stalled and group 4 has started since, the
    // end of 3 changes nothing and the end of 4 clears the flag.
    if (owner.stalled_ && owner.groupGeneration_ == state->generation) {
        owner.stalled_ = false;
        qCInfo(hostServiceLog) << "Previously stalled WebRTC cleanup finally completed";
        if (owner.hooks_.stallEnded) owner.hooks_.stallEnded();
    }
}

QCoro::Task<> HostWebRtcCleanups::superviseGroup(QCoro::Task<> group) {
    auto state = std::make_shared<GroupState>();
    state->owner = this;
    state->ownerAlive = alive_;
    state->generation = ++groupGeneration_;
    groups_.track(followGroup(state, std::move(group)));
    BoundedTask settling = [state]() -> QCoro::Task<> { co_await state->settled.wait(); };
    const BoundedTaskOutcome outcome = co_await runBoundedTask(clock_, std::move(settling), kGroupLimit);
    // A timeout alone does not prove a stall: the group may have settled just as the limit ran
    // out, or a newer group may have taken over the state.
    if (outcome != BoundedTaskOutcome::TimedOut || state->settled.isSet() || groupGeneration_ != state->generation) {
        co_return;
    }
    stalled_ = true;
    qCCritical(hostServiceLog) << "WebRTC native cleanup exceeded 10000ms; blocking new capture until the detached "
                                  "cleanup actually completes";
    if (hooks_.stalled) hooks_.stalled();
}

}  // namespace lumaris::app
