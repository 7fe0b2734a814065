#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "control_actor_harness.hpp"
#include "gamestream/udp.hpp"
#include "stdout_log.hpp"

namespace lumaris::service::testing_support {

using namespace std::chrono_literals;

// A running actor on a driven clock; its log lines are read back from standard output.
class ControlActorTest : public ::testing::Test {
protected:
    // The DEBUG line of a datagram the actor refused.
    static std::string rejected(const ScriptedViewer& viewer, const std::string& reason) {
        return fmt::format("Rejected portable GameStream control datagram from {}: {}",
                           gamestream::udp::endpoint_text(viewer.local_endpoint()), reason);
    }

    // A request answered at once proves that the actor handled everything sent before it.
    static void sync(ScriptedViewer& viewer, std::uint32_t sequence) {
        viewer.send(heartbeat_request(sequence));
        ASSERT_EQ(viewer.receive(), generic_ack_plaintext(sequence));
    }

    // Moves the clock once a task sleeps until `ahead` from now.
    void advance_when_waiting(std::chrono::nanoseconds ahead, std::chrono::nanoseconds step) {
        const auto deadline = harness.clock->now() + ahead;
        ASSERT_TRUE(eventually([&] { return harness.clock->has_sleeper_until(deadline); }));
        harness.clock->advance(step);
    }

    struct OpenSession {
        LaunchedSession session;
        std::unique_ptr<ScriptedViewer> viewer;
    };
    // A session launched, registered and opened by its viewer's MediaReady (sequence 1).
    OpenSession open_session() {
        auto session = harness.launch();
        if (!harness.register_session(session)) throw std::runtime_error("registration failed");
        auto viewer = harness.connect(session);
        return {std::move(session), std::move(viewer)};
    }

    // Holds the handler with a display-modes request of `sequence` running, so that the
    // session's next operations queue behind it. Returns once the operation's response budget
    // runs on the clock as it stands: the handler can see the operation before the actor starts
    // that wait, and a clock moved in between would shift it.
    void occupy_operations(ScriptedViewer& viewer, std::uint32_t sequence) {
        const auto started = harness.handler->operations().size();
        harness.handler->hold_operations();
        viewer.send(display_modes_request(sequence));
        ASSERT_TRUE(eventually([&] { return harness.handler->operations().size() == started + 1; }));
        const auto budget_end = harness.clock->now() + PortableGameStreamControlActorConfig{}.actor_operation_timeout;
        ASSERT_TRUE(eventually([&] { return harness.clock->has_sleeper_until(budget_end); }));
    }

    static Bytes quality_answer(std::uint32_t sequence, std::uint32_t bitrate_kbps, std::uint32_t frame_rate,
                                GameStreamQualityProtocol protocol) {
        return *encode_response_plaintext(
            sequence, PortableGameStreamControlResponse{
                          PortableGameStreamControlResponse::Quality{1920, 1080, bitrate_kbps, frame_rate, protocol}});
    }

    StdoutLog log;
    ControlActorHarness harness;
};

}  // namespace lumaris::service::testing_support
