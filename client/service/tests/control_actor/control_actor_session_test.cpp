/*
 * Follows sessions from registration to the point where their id is free again, and the ways they
 * end: a terminate request, silence, removal, a stop, or the loss of every client. Time in the
 * actor comes from a clock the test advances, so limits of 5 and 15 seconds pass without real
 * waiting. Work in the actor runs concurrently with the test, so many effects are polled with
 * eventually. An effect checked without polling must be complete before the reply or the call that
 * precedes it returns.
 */
#include "control_actor_test_support.hpp"

// A viewer's session through the actor from its first request to its purge, and the ways a
// session leaves early.
namespace lumaris::service::testing_support {
namespace {

using Disposition = GameStreamControlDisposition;
using Protocol = GameStreamQualityProtocol;

using ControlActorSession = ControlActorTest;

TEST_F(ControlActorSession, RunsFromMediaReadyToItsPurge) {
    const auto session = harness.launch();
    ASSERT_EQ(harness.register_session(session), session.id());
    auto viewer = harness.viewer(session);

    viewer->send(media_ready_request(1));
    EXPECT_EQ(viewer->receive(), generic_ack_plaintext(1));
    // The line reports a reply already sent, so the viewer can read that reply before the line is
    // logged. The text stops at the interface number because that depends on the machine.
    EXPECT_TRUE(eventually([&] {
        return log.contains(
            fmt::format("Portable GameStream MediaReady ACK sent: session={}, peer={}, "
                        "source_route=127.0.0.1 (interface ",
                        session.id(), gamestream::udp::endpoint_text(viewer->local_endpoint())));
    }));
    EXPECT_EQ(harness.handler->latches(), (std::vector<std::pair<GameStreamSessionId, bool>>{{session.id(), false}}));
    // Accepting MediaReady publishes the viewer's endpoint in the guard and pins the local address
    // in the session's peer cell.
    EXPECT_EQ(harness.guard->udp_peer(*session.capability, session.id()), viewer->local_endpoint());
    EXPECT_EQ(session.audio_peer_cell->snapshot()->source_route->local_ip.to_string(), "127.0.0.1");

    viewer->send(key_request(2, true, 0x41));
    EXPECT_EQ(viewer->receive(), generic_ack_plaintext(2));
    EXPECT_EQ(harness.input->injected(), (std::vector<GameStreamInputEvent>{GameStreamKey{0x41, true}}));

    // Three quality requests arrive while a display-modes request runs: they fold into one.
    occupy_operations(*viewer, 3);
    // Each request asks for a different rate, 10004, 10005 and 10006, so the answers show whose
    // values were applied.
    for (std::uint32_t sequence = 4; sequence <= 6; ++sequence) {
        viewer->send(live_quality_request(sequence, 3, 10'000 + sequence, 60));
    }
    sync(*viewer, 7);
    harness.handler->release_operations();
    EXPECT_EQ(viewer->receive(),
              *encode_response_plaintext(
                  3, *ScriptedHandler::default_answer({.sequence = 3, .kind = Disposition::DisplayModes{}})));
    // The newest request runs; the ones it absorbed are answered newest first with its values.
    EXPECT_EQ(viewer->receive(), quality_answer(6, 10'006, 60, Protocol::V3));
    EXPECT_EQ(viewer->receive(), quality_answer(5, 10'006, 60, Protocol::V3));
    EXPECT_EQ(viewer->receive(), quality_answer(4, 10'006, 60, Protocol::V3));
    // The display-modes request and one quality operation; the other two never reached the
    // handler.
    EXPECT_EQ(harness.handler->operations().size(), 2u);

    viewer->send(terminate_request(8));
    EXPECT_EQ(viewer->receive(), generic_ack_plaintext(8));
    // Checked without polling: the peer and its route must already be gone when the
    // acknowledgement of the terminate request arrives.
    EXPECT_FALSE(harness.guard->udp_peer(*session.capability, session.id()));
    EXPECT_EQ(session.video_peer_cell->snapshot()->source_route, std::nullopt);
    // The key is still recognised at this stage, so the refusal names the session. After the purge
    // the same viewer only gets the message about failed authentication.
    viewer->send(heartbeat_request(9));
    EXPECT_TRUE(eventually([&] {
        return log.contains(
            rejected(*viewer, fmt::format("portable GameStream control session {} is not registered", session.id())));
    }));

    // The tombstone answers retransmissions of the terminate request from its cache for 5 s.
    viewer->send(terminate_request(8));
    EXPECT_EQ(viewer->receive(), generic_ack_plaintext(8));
    // 4.9 s and then 0.1 s make exactly 5 s, at which point the entry is gone. The retransmission
    // answered at 4.9 s did not extend its life.
    harness.clock->advance(4900ms);
    viewer->send(terminate_request(8));
    EXPECT_EQ(viewer->receive(), generic_ack_plaintext(8));
    harness.clock->advance(100ms);
    viewer->send(terminate_request(8));
    EXPECT_TRUE(eventually(
        [&] { return log.contains(rejected(*viewer, "control packet did not authenticate as an active session")); }));
    EXPECT_FALSE(viewer->has_pending());
}

TEST_F(ControlActorSession, ExpiresAfter15SecondsWithoutAuthenticatedTraffic) {
    const auto silent = harness.launch();
    const auto active = harness.launch();
    ASSERT_TRUE(harness.register_session(silent));
    ASSERT_TRUE(harness.register_session(active));
    auto silent_viewer = harness.connect(silent);
    auto active_viewer = harness.connect(active);

    // Just under the limit neither session has expired. The sync renews only the active one, so
    // the next 100 ms bring the silent one to 15 s and the active one to 0.1 s.
    harness.clock->advance(14'900ms);
    sync(*active_viewer, 2);
    EXPECT_TRUE(harness.handler->retirements().empty());

    harness.clock->advance(100ms);
    ASSERT_TRUE(eventually([&] { return harness.handler->retirements() == std::vector{silent.id()}; }));
    EXPECT_TRUE(eventually([&] { return harness.input->resets() == std::vector{silent.id()}; }));
    EXPECT_FALSE(harness.guard->udp_peer(*silent.capability, silent.id()));
    silent_viewer->send(heartbeat_request(2));
    // The reply to the active viewer shows that the silent viewer's datagram was handled before
    // it, and that the other session lives on.
    sync(*active_viewer, 3);
    EXPECT_TRUE(log.contains(rejected(*silent_viewer, "control packet did not authenticate as an active session")));
    // Once its clean-up was collected, the id is free again.
    EXPECT_TRUE(eventually([&] { return harness.register_session(silent).has_value(); }));
}

TEST_F(ControlActorSession, RemovalCancelsARunningOperationAndAbortsItAfterItsGrace) {
    auto [session, viewer] = open_session();
    occupy_operations(*viewer, 2);
    // Sets the operation's start and the removal 1 s apart. A 5 s limit counted from the start
    // then falls due at 5 s, one counted from the removal at 6 s.
    harness.clock->advance(1s);

    // The input reset and the loss of the peer are complete when the removal returns, although the
    // operation is still running. A second removal finds nothing and returns false.
    EXPECT_EQ(harness.remove_session(session.id()), true);
    EXPECT_EQ(harness.input->resets(), std::vector{session.id()});
    EXPECT_FALSE(harness.guard->udp_peer(*session.capability, session.id()));
    EXPECT_EQ(harness.remove_session(session.id()), false);

    EXPECT_EQ(harness.handler->aborted_operations(), 0u);
    advance_when_waiting(5s, 5s);
    EXPECT_TRUE(eventually([&] { return harness.handler->aborted_operations() == 1; }));
    // The id can be registered again only after the old operation has been settled, here by its
    // abort.
    EXPECT_TRUE(harness.register_session(session));
    EXPECT_FALSE(viewer->has_pending());
}

TEST_F(ControlActorSession, AnOperationPastItsSoftBudgetStillAnswers) {
    auto [session, viewer] = open_session();
    harness.handler->hold_operations();
    viewer->send(display_resolution_request(2, 1280, 720));
    ASSERT_TRUE(eventually([&] { return harness.handler->operations().size() == 1; }));
    // 6 s is past the 5 s budget. Passing it only logs a line, while the operation keeps running
    // under supervision.
    advance_when_waiting(5s, 6s);
    const auto budget_line = fmt::format(
        "Portable GameStream session {} operation 2 exceeded the soft 5s response budget; supervising it to "
        "settlement",
        session.id());
    ASSERT_TRUE(eventually([&] { return log.contains(budget_line); }));

    harness.handler->release_operations();
    EXPECT_EQ(viewer->receive(),
              *encode_response_plaintext(2, PortableGameStreamControlResponse{
                                                PortableGameStreamControlResponse::DisplayResolution{1280, 720, 1}}));
    // The line is logged once per operation, and the late answer still reaches the viewer.
    EXPECT_EQ(log.count(budget_line), 1u);
    EXPECT_EQ(harness.handler->aborted_operations(), 0u);
}

TEST_F(ControlActorSession, ATerminateCancelsTheRunningOperationAndAnswersOnlyItself) {
    auto [session, viewer] = open_session();
    occupy_operations(*viewer, 2);
    harness.clock->advance(1s);

    viewer->send(terminate_request(3));
    advance_when_waiting(5s, 5s);
    EXPECT_TRUE(eventually([&] {
        return log.contains(
            "Portable GameStream actor-owned operation failed: portable GameStream actor-owned "
            "operation was cancelled");
    }));
    // Released only after the cancelled operation was aborted, so no answer for sequence 2 can
    // follow. The viewer gets the acknowledgement of 3 and nothing else.
    harness.handler->release_operations();
    EXPECT_EQ(viewer->receive(), generic_ack_plaintext(3));
    EXPECT_EQ(harness.handler->aborted_operations(), 1u);
    EXPECT_FALSE(viewer->has_pending());
}

TEST_F(ControlActorSession, StopGivesUpOnAStuckRetirementAfterItsBudget) {
    auto [session, viewer] = open_session();
    harness.handler->hold_retirements();

    // The stop cannot finish while the retirement is held, so it runs in the background and leaves
    // this thread free to advance the clock.
    auto stopping = harness.begin_stop();
    advance_when_waiting(5s, 5s);
    // These 10 s are real time and only keep a broken stop from hanging the test; the 5 s budget
    // runs on the test clock.
    ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
    // Giving up on the clean-up still counts as a successful stop. The input reset is not
    // abandoned and is seen to finish below.
    EXPECT_TRUE(stopping.get());
    EXPECT_TRUE(
        log.contains("WARN lumaris_service::gamestream: Portable GameStream input cleanup exceeded 5s; "
                     "supervising detached reset"));
    EXPECT_EQ(harness.handler->retirements(), std::vector{session.id()});
    EXPECT_TRUE(eventually([&] { return harness.input->resets() == std::vector{session.id()}; }));
}

TEST_F(ControlActorSession, TheActorEndsWhenEveryClientIsGone) {
    const auto session = harness.launch();
    ASSERT_TRUE(harness.register_session(session));
    // No stop is requested: dropping the handles alone has to end the actor, which still retires
    // the session and resets its input.
    harness.client.reset();
    harness.actor.reset();
    EXPECT_TRUE(eventually([&] { return harness.handler->retirements() == std::vector{session.id()}; }));
    EXPECT_TRUE(eventually([&] { return harness.input->resets() == std::vector{session.id()}; }));
}

TEST_F(ControlActorSession, CommandsAfterStopFindTheChannelClosed) {
    // A separate copy of the client, kept so that a command can still be issued after the stop.
    auto client = *harness.client;
    EXPECT_TRUE(harness.stop());
    // Session 7 was never registered, which on a live actor gives false. Here the error shows that
    // the command did not reach an actor at all.
    const auto removed = harness.io.await(client.remove_session(7));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind(), PortableGameStreamControlActorError::Kind::CommandChannelClosed);
}

}  // namespace
}  // namespace lumaris::service::testing_support
