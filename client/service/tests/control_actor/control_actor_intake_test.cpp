/*
 * Sends real datagrams to the actor and judges it by three things: the replies the viewer
 * receives, the refusals in the log, and what reached the scripted handler and the input sink.
 * Sequence numbers carry much of the meaning, since a repeated number is a retransmission and a
 * lower one is late. A sync uses up a number of its own and serves as a barrier, so that counts
 * and checks for silence are made after the earlier datagrams were handled. Holding the handler or
 * the input sink fills the queues in a controlled way.
 */
#include "control_actor_test_support.hpp"

// What the actor does with each datagram: opening a session, checking its source, answering
// retransmissions, ordering input, and refusing what its bounds cannot hold.
namespace lumaris::service::testing_support {
namespace {

using Disposition = GameStreamControlDisposition;
using Protocol = GameStreamQualityProtocol;
using Response = PortableGameStreamControlResponse;

using ControlActorIntake = ControlActorTest;

TEST_F(ControlActorIntake, OnlyMediaReadyOpensASessionAndItsSourceStaysBound) {
    const auto session = harness.launch();
    ASSERT_TRUE(harness.register_session(session));
    auto viewer = harness.viewer(session);

    // The heartbeat authenticates, but it may not open the session. It gets a log entry and no
    // reply.
    viewer->send(heartbeat_request(1));
    ASSERT_TRUE(eventually([&] {
        return log.contains(rejected(*viewer, "the first authenticated control request must be media-ready"));
    }));
    viewer->send(media_ready_request(2));
    EXPECT_EQ(viewer->receive(), generic_ack_plaintext(2));
    // A retransmission is answered from the cache; the dispatch is not run again.
    viewer->send(media_ready_request(2));
    EXPECT_EQ(viewer->receive(), generic_ack_plaintext(2));
    EXPECT_EQ(harness.handler->latches().size(), 1u);

    // This viewer has the right secret, so its packets authenticate and only the source port is
    // wrong.
    ScriptedViewer other_port(harness.actor->local_addr(), session.control_secret);
    // Sequence 2 has a cached answer and 3 is new. Both must be refused, so the source check has
    // to come before the cache; otherwise the other port would receive the stored reply.
    other_port.send(media_ready_request(2));
    other_port.send(heartbeat_request(3));
    // Uses 4 because the other port has already sent 2 and 3.
    sync(*viewer, 4);
    EXPECT_EQ(log.count(rejected(other_port, "control packet source does not match its established session peer")), 2u);
    EXPECT_FALSE(other_port.has_pending());
}

TEST_F(ControlActorIntake, AMediaReadyFromAnotherAddressLeavesTheSessionOpenable) {
    const auto session = harness.launch();
    ASSERT_TRUE(harness.register_session(session));
    // The secret is right again, but the address is not the one the session was launched for, so
    // even the opening request is refused.
    ScriptedViewer stranger(harness.actor->local_addr(), session.control_secret,
                            boost::asio::ip::make_address("127.0.0.2"));
    stranger.send(media_ready_request(1));
    ASSERT_TRUE(eventually(
        [&] { return log.contains(rejected(stranger, "GameStream packet source does not match its session")); }));
    EXPECT_FALSE(stranger.has_pending());

    // The refused request was not accepted: the viewer's own MediaReady of the same sequence opens it.
    auto viewer = harness.viewer(session);
    viewer->send(media_ready_request(1));
    EXPECT_EQ(viewer->receive(), generic_ack_plaintext(1));
    sync(*viewer, 2);
    // One latch in total: the stranger's request never reached the handler.
    EXPECT_EQ(harness.handler->latches().size(), 1u);
}

TEST_F(ControlActorIntake, DatagramsOutsideTheSizeBoundsAreDropped) {
    auto [session, viewer] = open_session();
    // Three sizes, two log entries: 20 bytes is shorter than the header and 8193 is one over the
    // maximum, so each is logged with its reason. The 9000 bytes arrive truncated and are dropped
    // silently.
    viewer->send_raw(Bytes(20, 0x04));
    viewer->send_raw(Bytes(8193, 0x04));
    viewer->send_raw(Bytes(9000, 0x04));
    sync(*viewer, 2);
    EXPECT_TRUE(log.contains(rejected(*viewer, "control packet is shorter than its authenticated header")));
    EXPECT_TRUE(log.contains(rejected(*viewer, "control packet is 8193 bytes; maximum is 8192")));
    EXPECT_EQ(log.count("Rejected portable GameStream control datagram"), 2u) << "a truncated datagram is not logged";
    EXPECT_FALSE(viewer->has_pending());
}

TEST_F(ControlActorIntake, AStaleKeyReleaseIsAcknowledgedButNotApplied) {
    auto [session, viewer] = open_session();
    viewer->send(key_request(10, true, 0x41));
    EXPECT_EQ(viewer->receive(), generic_ack_plaintext(10));
    // The release carries a lower number than the press already applied. It is acknowledged like
    // any other input, but only the press is injected.
    viewer->send(key_request(9, false, 0x41));
    EXPECT_EQ(viewer->receive(), generic_ack_plaintext(9));
    EXPECT_EQ(harness.input->injected(), (std::vector<GameStreamInputEvent>{GameStreamKey{0x41, true}}));
}

TEST_F(ControlActorIntake, InputIsAcknowledgedOnlyOnceInjected) {
    auto [session, viewer] = open_session();
    std::shared_ptr<InputOpenFlag> input_open;
    {
        // The state is held only for this block. The shared flag is copied out so that the reset
        // below can name it after the state has been let go.
        auto state = harness.guard->lock_state();
        ASSERT_TRUE(state);
        input_open = (*state)->active.at(session.id()).input_open;
    }
    // Makes the guard treat the session as inactive for input while the control session itself
    // stays open. The entry is passed as a span of one, so it must outlive the call.
    const GameStreamSessionGuard::InputResetEntry reset{session.id(), input_open};
    ASSERT_TRUE(harness.guard->reset_input_sessions(std::span(&reset, 1)));

    viewer->send(mouse_move_request(2, 5, -5));
    EXPECT_TRUE(eventually(
        [&] { return log.contains("Portable GameStream input operation failed: GameStream session is inactive"); }));
    EXPECT_TRUE(log.contains("GameStream input was received but not injected"));
    EXPECT_TRUE(harness.input->injected().empty());
    sync(*viewer, 3);
    // No acknowledgement was sent for the move, so a viewer cannot mistake a lost input for a
    // delivered one.
    EXPECT_FALSE(viewer->has_pending());
}

TEST_F(ControlActorIntake, AFullInputQueueRefusesUncommittedUntilItHasRoom) {
    auto [session, viewer] = open_session();
    harness.input->hold();
    // Sequences 2 to 129 are 128 requests, which is exactly what fits. The count includes the one
    // already started and held in the sink, so 130 is the first to be refused.
    for (std::uint32_t sequence = 2; sequence < 130; ++sequence) viewer->send(mouse_move_request(sequence, 1, 1));
    viewer->send(mouse_move_request(130, 2, 2));
    sync(*viewer, 131);
    EXPECT_EQ(log.count(rejected(*viewer, "portable GameStream per-session actor queue is full")), 1u);
    EXPECT_EQ(harness.input->started(), 1u);

    harness.input->release();
    for (std::uint32_t sequence = 2; sequence < 130; ++sequence) {
        ASSERT_EQ(viewer->receive(), generic_ack_plaintext(sequence));
    }
    // The refusal left sequence 130 unused, so the same number is accepted now. In all 128 + 1 =
    // 129 moves are injected, none of them merged.
    viewer->send(mouse_move_request(130, 2, 2));
    EXPECT_EQ(viewer->receive(), generic_ack_plaintext(130));
    EXPECT_EQ(harness.input->injected().size(), 129u);
}

TEST_F(ControlActorIntake, SixteenQueuedOperationsAreTheBound) {
    auto [session, viewer] = open_session();
    // Sequence 2 becomes the running operation and does not count against the queue.
    occupy_operations(*viewer, 2);
    // Sequences 3 to 18 fill the 16 places. The two requests after them are refused whatever their
    // kind, a quality request included, since no quality request is waiting that it could join.
    for (std::uint32_t sequence = 3; sequence < 19; ++sequence)
        viewer->send(display_resolution_request(sequence, 1280, 720));
    viewer->send(display_modes_request(19));
    viewer->send(live_quality_request(20, 3, 8000, 60));
    sync(*viewer, 21);
    EXPECT_EQ(log.count(rejected(*viewer, "portable GameStream per-session actor queue is full")), 2u);

    harness.handler->release_operations();
    // The first reply belongs to the operation that occupied the handler; the queued ones follow
    // in the order they were sent.
    ASSERT_TRUE(viewer->receive());
    for (std::uint32_t sequence = 3; sequence < 19; ++sequence) {
        EXPECT_EQ(viewer->receive(),
                  *encode_response_plaintext(sequence, Response{Response::DisplayResolution{1280, 720, 1}}));
    }
    // Refused uncommitted: the retransmission is taken once there is room.
    viewer->send(display_modes_request(19));
    EXPECT_EQ(viewer->receive()->at(0), 0x11);
}

TEST_F(ControlActorIntake, ALateQualityRequestGetsTheNewerCommittedAnswer) {
    auto [session, viewer] = open_session();
    occupy_operations(*viewer, 2);
    viewer->send(live_quality_request(11, 3, 12'000, 90));
    // Sequence 10 arrives after 11 but is older, so it may not replace the waiting 11. It is
    // refused uncommitted, with the queue-full text, and can be sent again.
    viewer->send(live_quality_request(10, 3, 6'000, 30));
    sync(*viewer, 12);
    EXPECT_TRUE(log.contains(rejected(*viewer, "portable GameStream per-session actor queue is full")));

    harness.handler->release_operations();
    ASSERT_TRUE(viewer->receive());
    EXPECT_EQ(viewer->receive(), quality_answer(11, 12'000, 90, Protocol::V3));
    // By now 11 has been committed, so 10 is answered at once with the values of 11, 12000 and 90,
    // and not with its own 6000 and 30.
    viewer->send(live_quality_request(10, 3, 6'000, 30));
    EXPECT_EQ(viewer->receive(), quality_answer(10, 12'000, 90, Protocol::V3));
    // Sequence 2 and sequence 11; the late request started no operation.
    EXPECT_EQ(harness.handler->operations().size(), 2u);
}

TEST_F(ControlActorIntake, AFoldedRequestIsAnsweredInItsOwnProtocolVersion) {
    auto [session, viewer] = open_session();
    occupy_operations(*viewer, 2);
    // Version 1 and version 3 requests fold together. The newer 4 runs and is answered first, then
    // 3 gets the plain acknowledgement that version 1 expects instead of a quality answer.
    viewer->send(quality_v1_request(3, 5'000, 30));
    viewer->send(live_quality_request(4, 3, 9'000, 60));
    sync(*viewer, 5);
    harness.handler->release_operations();
    ASSERT_TRUE(viewer->receive());
    EXPECT_EQ(viewer->receive(), quality_answer(4, 9'000, 60, Protocol::V3));
    EXPECT_EQ(viewer->receive(), generic_ack_plaintext(3));

    // A version-1 operation has no committed quality to give the requests it absorbed: only its
    // own acknowledgement is kept, for its retransmission.
    occupy_operations(*viewer, 6);
    viewer->send(live_quality_request(7, 3, 9'000, 60));
    viewer->send(quality_v1_request(8, 5'000, 30));
    sync(*viewer, 9);
    harness.handler->release_operations();
    ASSERT_TRUE(viewer->receive());
    EXPECT_TRUE(eventually([&] {
        return log.contains(
            "Portable GameStream actor-owned operation failed: actor-owned response does not match "
            "dispatch disposition: superseded quality operation has no authoritative commit");
    }));
    // Neither 7 nor 8 got a reply: the failure to answer the absorbed request also kept back the
    // acknowledgement of the one that ran.
    EXPECT_FALSE(viewer->has_pending());
    viewer->send(quality_v1_request(8, 5'000, 30));
    EXPECT_EQ(viewer->receive(), generic_ack_plaintext(8));
}

TEST_F(ControlActorIntake, AnAnswerOfTheWrongTypeIsNotSent) {
    auto [session, viewer] = open_session();
    // The handler answers every operation with a quality response, which does not fit the
    // display-resolution request below. The actor checks the type before it sends anything.
    harness.handler->script(
        [](const GameStreamControlDisposition&) -> PortableGameStreamControlHandler::OperationResult {
            return Response{Response::Quality{1920, 1080, 8000, 60, Protocol::V3}};
        });
    viewer->send(display_resolution_request(2, 1280, 720));
    EXPECT_TRUE(eventually([&] {
        return log.contains(
            "Portable GameStream actor-owned operation failed: actor-owned response does not match "
            "dispatch disposition: handler returned the wrong typed response");
    }));
    EXPECT_FALSE(viewer->has_pending());
    // The request stays accepted but unanswered: its retransmission runs it again.
    harness.handler->script(nullptr);
    viewer->send(display_resolution_request(2, 1280, 720));
    EXPECT_EQ(viewer->receive(), *encode_response_plaintext(2, Response{Response::DisplayResolution{1280, 720, 1}}));
}

TEST_F(ControlActorIntake, RegistrationRefusals) {
    const auto first = harness.launch();
    ASSERT_TRUE(harness.register_session(first));
    EXPECT_EQ(harness.register_session(first).error().message(),
              fmt::format("portable GameStream control session {} is already registered", first.id()));

    auto twin = harness.launch();
    // The twin keeps its own id but shares the secret. Datagrams are matched to a session by their
    // key, so two active sessions with the same key could not be told apart.
    twin.control_secret = first.control_secret;
    EXPECT_EQ(harness.register_session(twin).error().message(),
              fmt::format("control session {} derives the same MAC key as active session {}", twin.id(), first.id()));

    // A default-constructed capability has the id zero.
    LaunchedSession zero{.capability = std::make_shared<GameStreamSessionCapability>(), .control_secret = {}};
    // Fills the peer cell beforehand so that the check below can show that a refused registration
    // clears it.
    ASSERT_TRUE(zero.video_peer_cell->update(harness.actor->local_addr()));
    EXPECT_EQ(harness.register_session(zero).error().message(),
              "control session id zero is reserved and cannot be registered");
    EXPECT_EQ(zero.video_peer_cell->snapshot()->peer, std::nullopt);

    // Removing an unknown id is a normal answer, false, and not an error.
    EXPECT_EQ(harness.remove_session(4242), false);
}

}  // namespace
}  // namespace lumaris::service::testing_support
