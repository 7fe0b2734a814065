/*
 * Tears down a running host or a single detached session, going on past a failed step and
 * reporting the first failure. The two spawn methods start the work as its own coroutine on the
 * runtime's executor and hand back a receiver, so a caller may wait for the outcome or drop it.
 * Such a task does the work, then settles the shared state under its lock, and then answers, in
 * that order. A session clean-up that fails retires the whole host, which leads from the session
 * path into the host path.
 */
#include <boost/asio/co_spawn.hpp>

#include <fmt/format.h>

#include <array>
#include <variant>

#include "gamestream_host_runtime/host_runtime.hpp"
#include "native_log.hpp"

namespace lumaris::service {

namespace asio = boost::asio;
using RuntimeError = PortableGameStreamRuntimeError;
using RuntimeErrorKind = PortableGameStreamRuntimeError::Kind;
using CleanupResult = PortableGameStreamHostRuntime::Result<void>;

namespace {

constexpr char kLogTarget[] = "lumaris_service::gamestream_host_runtime";
// The running host's tasks, in the order they were spawned.
constexpr std::array<const char*, 4> kHostTaskNames{"NVHTTP listener", "video punch loop", "audio punch loop",
                                                    "STUN keep-alive"};

// The lease is taken by value so the coroutine frame owns it until the release has finished. The
// monostate gives the bounded step a value to carry.
asio::awaitable<std::monostate> release_upnp_lease(std::unique_ptr<GameStreamUpnpLease> lease) {
    co_await lease->release();
    co_return std::monostate{};
}

// A clean-up's outcome: its first failure, or success.
class FirstFailure {
public:
    // A default `CleanupResult` is a success, so the first error replaces it and later ones are
    // dropped: if the latch stop and then the capture stop fail, the latch's error is reported.
    void record(RuntimeError error) {
        if (result_) result_ = std::unexpected(std::move(error));
    }
    template <typename T>
    void record(const std::expected<T, RuntimeError>& outcome) {
        if (!outcome) record(outcome.error());
    }
    // Moves the result out, so call it once, after the last step has been recorded.
    CleanupResult take() { return std::move(result_); }

private:
    CleanupResult result_;
};

// Completion handler body for the spawned tasks. A null pointer means the coroutine returned
// normally; otherwise the exception has to be rethrown here to get at its text.
void log_task_end(const char* what, const std::exception_ptr& failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        log::error(kLogTarget, "Portable GameStream {} task failed: {}", what, error.what());
    } catch (...) {
        log::error(kLogTarget, "Portable GameStream {} task failed", what);
    }
}

using Settle = std::function<asio::awaitable<void>(std::shared_ptr<PortableGameStreamHostRuntime>)>;

// However a clean-up task ends, the runtime's books are settled before its reply closes: a task
// that dies part-way still runs `settle` (the host clean-up leaves `Transitioning`, the session
// clean-up settles as failed), so no caller waits on state that nothing will change.
class SettledOnExit {
public:
    SettledOnExit(std::shared_ptr<PortableGameStreamHostRuntime> runtime, OneshotSender<CleanupResult> reply,
                  Settle settle)
        : runtime_(std::move(runtime)), reply_(std::move(reply)), settle_(std::move(settle)) {}
    // Deleting the copies also suppresses the implicit moves, so one object owes exactly one
    // settlement.
    SettledOnExit(const SettledOnExit&) = delete;
    SettledOnExit& operator=(const SettledOnExit&) = delete;
    ~SettledOnExit() {
        // An empty `reply_` means `answer` has run and the state was settled on the normal path.
        if (!reply_) return;
        const auto executor = runtime_->executor();
        // A destructor cannot await, so the settlement runs as a new coroutine. The lambda is
        // passed uncalled: co_spawn then keeps the closure, and with it the captured runtime and
        // reply, alive until the coroutine ends.
        asio::co_spawn(
            executor,
            [runtime = runtime_, reply = std::move(*reply_), settle = settle_]() mutable -> asio::awaitable<void> {
                co_await settle(runtime);
                // The reply closes here, without a value, once the state is settled.
            },
            [](std::exception_ptr failure) { log_task_end("cleanup settlement", failure); });
    }

    // Call at most once, after the state is settled. Resetting `reply_` is what stops the
    // destructor from settling a second time.
    void answer(CleanupResult result) {
        std::move(*reply_).send(std::move(result));
        reply_.reset();
    }

private:
    std::shared_ptr<PortableGameStreamHostRuntime> runtime_;
    // Doubles as the flag that a settlement is still owed.
    std::optional<OneshotSender<CleanupResult>> reply_;
    Settle settle_;
};

}  // namespace

// Takes ownership of a host already moved out of the shared state and returns without waiting for
// the clean-up. The receiver may be dropped, as `finish_session_cleanup` does; the task still runs
// to its end.
PortableGameStreamHostRuntime::Result<PortableGameStreamHostRuntime::CleanupReply>
PortableGameStreamHostRuntime::spawn_host_cleanup(std::unique_ptr<RunningHost> host) {
    auto self = weak_from_this().lock();
    // Without a shared owner nothing could keep the runtime alive for the task, so the host is
    // destroyed on the spot and the caller gets an error.
    if (!self) {
        host.reset();
        return std::unexpected(RuntimeError::task_failed("portable GameStream runtime lost host cleanup ownership"));
    }
    auto [reply, receiver] = make_oneshot<CleanupResult>();
    // Host and phase change together under the state lock, so no holder of that lock sees
    // `Stopped` with a host still present.
    Settle settle = [](std::shared_ptr<PortableGameStreamHostRuntime> runtime) -> asio::awaitable<void> {
        auto state = co_await runtime->state_.lock();
        state->host.reset();
        state->phase = HostRuntimeState::Phase::Stopped;
    };
    // This lambda is called right here and its closure dies when the function returns, so it
    // captures nothing. Whatever the coroutine needs is a by-value parameter, which is kept in the
    // coroutine frame.
    auto task = [](std::shared_ptr<PortableGameStreamHostRuntime> runtime, std::unique_ptr<RunningHost> host,
                   OneshotSender<CleanupResult> reply, Settle settle) -> asio::awaitable<void> {
        SettledOnExit exit(runtime, std::move(reply), settle);
        auto result = co_await runtime->cleanup_running_host(std::move(host));
        // Settled before the answer, so a caller woken by the reply already finds the runtime
        // `Stopped`.
        co_await settle(runtime);
        exit.answer(std::move(result));
    };
    asio::co_spawn(environment_.executor, task(self, std::move(host), std::move(reply), settle),
                   [](std::exception_ptr failure) { log_task_end("host cleanup", failure); });
    // A structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(receiver);
}

// Takes the host apart in dependency order: signal shutdown, stop the control actor, join the
// tasks, clean the sessions, stop the protocol, release the lease. A failed step is recorded and
// the next one still runs; an exception ends the sequence and leaves the settling to
// `SettledOnExit`.
asio::awaitable<CleanupResult> PortableGameStreamHostRuntime::cleanup_running_host(std::unique_ptr<RunningHost> host) {
    FirstFailure outcome;
    const auto bound = cleanup_step_limit();
    // Sent first, so the tasks joined further down have been told to stop before anything waits
    // for them.
    host->shutdown.send(true);
    clear_recovery(std::nullopt);
    if (host->control_actor) {
        auto actor = std::move(*host->control_actor);
        host->control_actor.reset();
        // The result is nested: the outer error belongs to the bounded step, the inner one to the
        // actor's own stop.
        auto stopped = co_await bounded_cleanup_step("control actor stop", bound, std::move(actor).stop());
        if (!stopped) {
            outcome.record(stopped.error());
        } else if (!*stopped) {
            outcome.record(RuntimeError::control_actor(stopped->error()));
        }
    }
    auto tasks = std::exchange(host->tasks, {});
    for (std::size_t index = 0; index < tasks.size(); ++index) {
        // Names go by position, so index 2 is reported as "audio punch loop" and an index of 4 or
        // more as plain "host task".
        auto joined = co_await bounded_cleanup_step(
            index < kHostTaskNames.size() ? kHostTaskNames[index] : "host task", bound,
            owning(std::move(tasks[index]), [](const SpawnedTask& task) { return task.join(); }));
        if (!joined) {
            // Here the inner value is an optional failure text, so a value that is present means
            // the task failed, the reverse of the expected checks around it.
            outcome.record(joined.error());
        } else if (*joined) {
            outcome.record(RuntimeError::task_failed(std::move(**joined)));
        }
    }
    // The control actor was stopped above, so no client is passed and the per-session removal step
    // is skipped. Sessions are cleaned one after another, and one failure does not hold back the
    // next.
    auto sessions = std::exchange(host->active_sessions, {});
    for (auto& entry : sessions) {
        outcome.record(
            co_await cleanup_detached_session(entry.first, std::move(entry.second), host->protocol, std::nullopt));
    }
    if (host->protocol) {
        if (auto stopped = host->protocol->stop_all(); !stopped)
            outcome.record(RuntimeError::protocol(stopped.error()));
    }
    if (auto lease = std::move(host->upnp_lease)) {
        outcome.record(co_await bounded_cleanup_step("UPnP release", bound, release_upnp_lease(std::move(lease))));
    }
    // Destroys the host before the result goes out, so the reply is sent after its remaining
    // members are gone.
    host.reset();
    co_return outcome.take();
}

// The caller has already taken the session out of `active_sessions` and put its id in
// `cleanups_in_flight`. `instance` names the host it came from, so that settling leaves a later
// host alone.
PortableGameStreamHostRuntime::Result<PortableGameStreamHostRuntime::CleanupReply>
PortableGameStreamHostRuntime::spawn_session_cleanup(GameStreamSessionId session_id, ActiveRuntimeSession session,
                                                     std::shared_ptr<PortableGameStreamProtocolCore> protocol,
                                                     std::optional<PortableGameStreamControlActorClient> control_client,
                                                     std::uint64_t instance) {
    auto self = weak_from_this().lock();
    if (!self) return std::unexpected(RuntimeError::task_failed("portable GameStream runtime lost cleanup ownership"));
    auto [reply, receiver] = make_oneshot<CleanupResult>();
    auto task = [](std::shared_ptr<PortableGameStreamHostRuntime> runtime, GameStreamSessionId session_id,
                   ActiveRuntimeSession session, std::shared_ptr<PortableGameStreamProtocolCore> protocol,
                   std::optional<PortableGameStreamControlActorClient> control_client, std::uint64_t instance,
                   OneshotSender<CleanupResult> reply) -> asio::awaitable<void> {
        // If the clean-up dies by exception the session counts as failed, which retires the host.
        SettledOnExit exit(runtime, std::move(reply),
                           [instance, session_id](std::shared_ptr<PortableGameStreamHostRuntime> runtime) {
                               return runtime->finish_session_cleanup(instance, session_id, false);
                           });
        auto result = co_await runtime->cleanup_detached_session(session_id, std::move(session), std::move(protocol),
                                                                 std::move(control_client));
        co_await runtime->finish_session_cleanup(instance, session_id, result.has_value());
        exit.answer(std::move(result));
    };
    asio::co_spawn(environment_.executor,
                   task(self, session_id, std::move(session), std::move(protocol), std::move(control_client), instance,
                        std::move(reply)),
                   [](std::exception_ptr failure) { log_task_end("session cleanup", failure); });
    return std::move(receiver);
}

// Spawns the clean-up and waits for it. Do not hold the operation or state lock here: the task
// takes both in `finish_session_cleanup` before it answers, so the wait would deadlock.
asio::awaitable<CleanupResult> PortableGameStreamHostRuntime::supervise_session_cleanup(
    GameStreamSessionId session_id, ActiveRuntimeSession session,
    std::shared_ptr<PortableGameStreamProtocolCore> protocol,
    std::optional<PortableGameStreamControlActorClient> control_client, std::uint64_t instance) {
    auto reply =
        spawn_session_cleanup(session_id, std::move(session), std::move(protocol), std::move(control_client), instance);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto result = co_await reply->receive();
    // An empty receive means the reply closed without a value, which is how a task that died
    // part-way shows up here.
    if (!result)
        co_return std::unexpected(RuntimeError::task_failed("session cleanup supervisor exited without a result"));
    co_return std::move(*result);
}

// Releases what one session owns. Each part is optional: an absent control client, latch, capture,
// material or protocol skips its step, and a failed step does not stop the later ones.
asio::awaitable<CleanupResult> PortableGameStreamHostRuntime::cleanup_detached_session(
    GameStreamSessionId session_id, ActiveRuntimeSession session,
    std::shared_ptr<PortableGameStreamProtocolCore> protocol,
    std::optional<PortableGameStreamControlActorClient> control_client) {
    FirstFailure outcome;
    const auto bound = cleanup_step_limit();
    clear_recovery(session_id);
    if (control_client) {
        auto removed = co_await bounded_cleanup_step(
            fmt::format("control actor removal of session {}", session_id), bound,
            owning(std::move(*control_client), [session_id](const PortableGameStreamControlActorClient& client) {
                return client.remove_session(session_id);
            }));
        if (!removed) {
            outcome.record(removed.error());
        } else if (!*removed) {
            outcome.record(RuntimeError::control_actor(removed->error()));
        }
    }
    if (auto cleared = clear_media_peers(session.media); !cleared)
        outcome.record(RuntimeError::media_peer(cleared.error()));
    // The latch was started over the capture at launch, so it is stopped before the capture is.
    if (session.recovery) {
        auto stopped = co_await bounded_cleanup_step(
            fmt::format("recovery latch stop of session {}", session_id), bound,
            owning(std::move(session.recovery),
                   [](const std::shared_ptr<RecoveryLatch>& latch) { return latch->stop(); }));
        if (!stopped) {
            outcome.record(stopped.error());
        } else {
            outcome.record(*stopped);
        }
    }
    if (session.capture) {
        auto stopped = co_await bounded_cleanup_step(
            fmt::format("capture stop of session {}", session_id), bound,
            owning(std::move(session.capture),
                   [](const std::shared_ptr<PortableGameStreamCaptureRuntime>& capture) { return capture->stop(); }));
        if (!stopped) {
            outcome.record(stopped.error());
        } else if (!*stopped) {
            outcome.record(RuntimeError::capture(stopped->error()));
        }
    }
    if (auto material = std::move(session.material); material && protocol) {
        if (auto cleaned = protocol->cleanup_runtime_material(*material); !cleaned) {
            outcome.record(RuntimeError::protocol(cleaned.error()));
        }
    }
    co_return outcome.take();
}

// Settles one session clean-up. Success removes the in-flight mark; failure moves the whole host
// out and starts its retirement.
asio::awaitable<void> PortableGameStreamHostRuntime::finish_session_cleanup(std::uint64_t instance,
                                                                            GameStreamSessionId session_id,
                                                                            bool succeeded) {
    std::unique_ptr<RunningHost> retired;
    {
        // Operation lock first, then state lock, the same order as in the control and display
        // paths; reversing it in one place could deadlock.
        auto operation = co_await operation_lock_.lock();
        auto state = co_await state_.lock();
        auto* host = state->running(instance);
        // That host instance is no longer the running one, so there is nothing left to settle.
        if (!host) co_return;
        if (succeeded) {
            host->cleanups_in_flight.erase(session_id);
            co_return;
        }
        // The host is moved out under the locks but cleaned after they are released, because the
        // host clean-up needs the state lock to settle.
        retired = std::move(state->host);
        state->phase = HostRuntimeState::Phase::Transitioning;
    }
    log::error(kLogTarget,
               "Portable GameStream session cleanup failed; retiring the host endpoint session_id={} generation={}",
               session_id, instance);
    // Nobody waits for the retirement: the reply is dropped at once.
    if (auto reply = spawn_host_cleanup(std::move(retired)); !reply) {
        log::error(kLogTarget, "Portable GameStream failed to supervise endpoint retirement: {}",
                   reply.error().message());
    }
}

}  // namespace lumaris::service
