#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

#include "await_task.hpp"
#include "engine/binary_messenger.hpp"
#include "fake_clock.hpp"
#include "host/gamestream_host_controller.hpp"
#include "scripted_gamestream_host.hpp"

namespace lumaris::app {

// The fields of a result that are present, for failure messages.
void PrintTo(const CaptureResponse& response, std::ostream* out);

}  // namespace lumaris::app

namespace lumaris::app::testing {

// App's GameStream host controller over the real engine channel, with the scripted host on the
// program's side and a clock that moves only when told.
struct ControllerHarness {
    FakeClock clock;
    engine::EngineMessenger messenger;
    ScriptedGameStreamHost host{messenger.hostSide(), clock};
    std::shared_ptr<GameStreamHostController> controller =
        gameStreamHostControllerForOperatingSystem(messenger.appSide(), clock);

    // The result of `task`, run on the event loop.
    static CaptureResponse run(QCoro::Task<CaptureResponse> task) {
        auto result = waitWithin(std::move(task));
        EXPECT_TRUE(result.has_value()) << "the operation did not end";
        return result.value_or(CaptureResponse::failure(QStringLiteral("(did not end)")));
    }

    CaptureResponse start() { return run(controller->start(QStringLiteral("Test Mac"))); }
    CaptureResponse authorize(const QString& viewer = QStringLiteral("viewer-1")) {
        return run(controller->authorize(viewer, false, QStringLiteral("host-1")));
    }
    // Whether the host was asked for `method` `times` times (waiting for calls still on the way).
    bool asked(const std::string& method, std::size_t times) {
        return waitUntil([&] { return host.count(method) >= times; }) && host.count(method) == times;
    }
};

}  // namespace lumaris::app::testing
