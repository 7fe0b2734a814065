/*
 * Runs the actor's single event loop and its ending. run drives run_loop until a stop, a closed
 * command queue or a fatal error, then cleans up the remaining sessions whatever the outcome. Each
 * pass of run_loop asks serve_ready_source to handle at most one ready source, and sleeps only
 * when a full poll found nothing. Handlers therefore run one after another on one task and can
 * share the session state without locks, while work done elsewhere comes back as completions in
 * the inbox.
 */
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/errc.hpp>

#include "gamestream/udp.hpp"
#include "gamestream_control_actor/control_actor_state.hpp"
#include "native_log.hpp"

namespace lumaris::service {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ActorError = PortableGameStreamControlActorError;

constexpr char kControlActorLoopLogTarget[] = "lumaris_service::gamestream";
// One more than the largest datagram, so that a longer one shows as too long.
constexpr std::size_t kReceiveBufferSize = kMaxControlDatagram + 1;
constexpr auto kTickPeriod = std::chrono::milliseconds(100);

// The first tick after `now`: ticks missed while the loop was busy are skipped, not made up.
ControlActorTime following_tick(ControlActorTime tick, ControlActorTime now) {
    // Needs `now` at or after `tick`, which the caller has checked. With a tick due at 100 ms and
    // served at 350 ms, 250 / 100 gives 2 whole periods, plus one makes 3, so the next tick is 400
    // ms. Served exactly on time, it moves on by one period, so the result is always later than
    // `now`.
    return tick + ((now - tick) / kTickPeriod + 1) * kTickPeriod;
}

// Datagrams the receive refuses for their size or their addressing: too long for the buffer,
// not IPv4, without packet information, or not sent to a unicast address.
bool is_refused_datagram(const boost::system::error_code& error) {
    return error == boost::system::errc::bad_message;
}

}  // namespace

// The inbox gets a copy of the wakeup and the command queue gets the original, so one wait in
// run_loop covers both. The initializer must copy, because the body still needs the pointer
// afterwards.
ControlActorState::ControlActorState(ControlActorResources resources, PortableGameStreamControlActorConfig config,
                                     QueueReceiver<ControlActorCommand> commands,
                                     std::shared_ptr<std::atomic<bool>> stop_flag, std::shared_ptr<AsyncWakeup> wakeup)
    : resources_(std::move(resources)),
      config_(config),
      commands_(std::move(commands)),
      stop_flag_(std::move(stop_flag)),
      inbox_(std::make_shared<ControlActorInbox>(wakeup)) {
    commands_.watch(std::move(wakeup));
}

asio::awaitable<ControlActorState::Result> ControlActorState::run() {
    auto loop = co_await run_loop();
    // Runs after a failed loop too, since sessions are still registered then. If both fail, the
    // loop's error is the one returned and the clean-up's is only logged.
    auto cleanup = co_await cleanup_all();
    if (!loop) {
        if (!cleanup) {
            log::warn(kControlActorLoopLogTarget, "Portable GameStream actor cleanup after {} also failed: {}",
                      loop.error().message(), cleanup.error().message());
        }
        co_return loop;
    }
    co_return cleanup;
}

asio::awaitable<ControlActorState::Result> ControlActorState::run_loop() {
    std::vector<std::uint8_t> buffer(kReceiveBufferSize);
    auto next_tick = resources_.clock->now() + kTickPeriod;
    while (true) {
        const auto step = co_await serve_ready_source(buffer, next_tick);
        if (!step) co_return std::unexpected(step.error());
        if (*step == LoopStep::Finished) co_return Result{};
        // Served polls again from the top without waiting, so a stop or a command that arrived
        // meanwhile goes ahead of the remaining work.
        if (*step == LoopStep::Served) continue;
        // The first wait to finish cancels the others. Which one it was does not matter, because
        // the next pass polls the sources again in their order. The sleep also bounds how long a
        // quiet actor goes without looking at the stop flag.
        co_await (inbox_->wakeup().wait() || resources_.clock->sleep_until(next_tick) ||
                  resources_.socket->wait_readable());
    }
}

// The sources in their fixed order: stop, commands, the timer, the four kinds of completions,
// then the socket. An earlier source always wins over a later one that is ready at once.
asio::awaitable<std::expected<ControlActorState::LoopStep, ActorError>> ControlActorState::serve_ready_source(
    std::span<std::uint8_t> buffer, ControlActorTime& next_tick) {
    if (stop_flag_->load()) co_return LoopStep::Finished;
    auto command = commands_.try_receive();
    if (command) {
        handle_command(std::move(*command));
        co_return LoopStep::Served;
    }
    // Closed means no more commands can come, which ends the actor like a stop. Any other status
    // here just means there is no command now, so the poll goes on.
    if (command.error() == QueueReceiveStatus::Closed) co_return LoopStep::Finished;

    const auto now = resources_.clock->now();
    if (now >= next_tick) {
        next_tick = following_tick(next_tick, now);
        expire_inactive_sessions(now);
        // Unlike a failed operation below, which is logged and survived, a failed purge ends the
        // loop.
        if (auto purged = purge_tombstones(now); !purged) co_return std::unexpected(purged.error());
        co_return LoopStep::Served;
    }
    if (auto completion = inbox_->take<ActorOperationCompletion>()) {
        if (auto finished = co_await finish_actor_operation(std::move(*completion)); !finished) {
            log::debug(kControlActorLoopLogTarget, "Portable GameStream actor-owned operation failed: {}",
                       finished.error().message());
        }
        co_return LoopStep::Served;
    }
    if (auto completion = inbox_->take<InputOperationCompletion>()) {
        if (auto finished = co_await finish_input_operation(std::move(*completion)); !finished) {
            log::debug(kControlActorLoopLogTarget, "Portable GameStream input operation failed: {}",
                       finished.error().message());
        }
        co_return LoopStep::Served;
    }
    if (auto completion = inbox_->take<CleanupOperationCompletion>()) {
        // Counted down before the result is looked at, so a failed clean-up is not waited for at
        // the actor's end either.
        --in_flight_.removals;
        finish_removal(std::move(*completion));
        co_return LoopStep::Served;
    }
    if (auto completion = inbox_->take<ExpiredSessionCleanupCompletion>()) {
        --in_flight_.expiries;
        // Logged before the completion is moved into finish_expiry, which runs for failures as
        // well.
        if (!completion->result) {
            log::warn(kControlActorLoopLogTarget, "Portable GameStream inactive session {} cleanup failed: {}",
                      completion->session_id, completion->result.error().message());
        }
        finish_expiry(std::move(*completion));
        co_return LoopStep::Served;
    }

    const auto received = gamestream::udp::platform::recv(resources_.socket->socket(), buffer);
    if (received) {
        const auto source = received->source;
        auto handled = co_await process_datagram(std::span(buffer.data(), received->size), source, received->route);
        // One bad datagram must not stop the actor for the other sessions, so its error ends here.
        if (!handled) {
            log::debug(kControlActorLoopLogTarget, "Rejected portable GameStream control datagram from {}: {}",
                       gamestream::udp::endpoint_text(source), handled.error().message());
        }
        co_return LoopStep::Served;
    }
    // The only way to Idle: every earlier source was polled and had nothing, and the socket is
    // empty.
    if (received.error() == asio::error::would_block) co_return LoopStep::Idle;
    if (is_refused_datagram(received.error())) co_return LoopStep::Served;
    // Any other receive error is taken as a broken socket: it ends the loop, and run goes on to
    // the clean-up.
    co_return std::unexpected(ActorError::io(received.error()));
}

}  // namespace lumaris::service
