#pragma once

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/async_event.hpp"
#include "session/monitor_control_authority.hpp"

namespace lumaris::app {

// Runs monitor-control requests over the control path one after another, and lets only the
// newest one's answer through: a request whose turn comes when it is no longer current does not
// run, and an answer that arrives after a newer request was queued, or after the connection
// generation changed, is dropped. A new generation starts a fresh queue. Lives on the UI loop;
// it may be destroyed while requests are queued.
class MonitorControlRequestSerializer {
public:
    using Request = std::function<QCoro::Task<std::optional<HostMonitorInfo>>()>;

    // The request's answer, or none when it was superseded or not current; the request's own
    // error is passed on.
    QCoro::Task<std::optional<HostMonitorInfo>> run(std::int64_t generation, std::function<bool()> isCurrent,
                                                    Request request);

private:
    struct State {
        std::int64_t generation = 0;
        std::int64_t sequence = 0;
        std::shared_ptr<AsyncEvent> tail;
    };

    static QCoro::Task<std::optional<HostMonitorInfo>> runInTurn(std::shared_ptr<State> state,
                                                                 std::shared_ptr<AsyncEvent> previous,
                                                                 std::shared_ptr<AsyncEvent> done,
                                                                 std::int64_t generation, std::int64_t ticket,
                                                                 std::function<bool()> isCurrent, Request request);

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace lumaris::app
