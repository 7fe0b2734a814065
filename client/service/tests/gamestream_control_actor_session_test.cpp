/*
 * Pins the rules a control session keeps for its queue, cache and quality intent by building
 * ActiveControlSession directly, feeding it small operations and reading its public fields back.
 * The helpers that build operations put the sequence in both the disposition and the queue entry,
 * and the queue tests tell entries apart by it. Sequences are 32-bit and wrap, so the cache window
 * is tested by distance and not by numeric order. Messages are compared whole, so rewording one
 * breaks a case here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gamestream_control_actor/active_control_session.hpp"
#include "gamestream_control_actor/actor_operation.hpp"
#include "gamestream_control_actor/control_actor_config.hpp"

// The control actor's per-session books without the actor: configuration bounds, the response
// cache, quality folding and the outcome of a platform operation.
namespace lumaris::service {
namespace {

using namespace std::chrono_literals;
using Disposition = GameStreamControlDisposition;
using Protocol = GameStreamQualityProtocol;
using ActorError = PortableGameStreamControlActorError;

// Each call makes its own capability and peer cells, so two sessions in one test share no state.
// Only the session id is set; the secret and quality context keep their empty initial values.
PortableGameStreamControlSession registration(GameStreamSessionId session_id) {
    auto capability = std::make_shared<GameStreamSessionCapability>();
    capability->session_id = session_id;
    return PortableGameStreamControlSession{.capability = capability,
                                            .video_peer_cell = std::make_shared<AuthenticatedGameStreamPeerCell>(),
                                            .audio_peer_cell = std::make_shared<AuthenticatedGameStreamPeerCell>(),
                                            .control_secret = {},
                                            .quality_context = {}};
}

// The 8000 and 60 are the same in every request, so requests differ only in sequence and protocol
// version, the two things folding has to preserve.
QueuedActorOperation quality(std::uint32_t sequence, Protocol protocol) {
    return QueuedActorOperation{
        .disposition = {.sequence = sequence, .kind = Disposition::Quality{8000, 60, std::nullopt, protocol}},
        .sequence = sequence};
}

// Serves as the operation that is not a quality request, which folding must leave in the queue.
QueuedActorOperation display_modes(std::uint32_t sequence) {
    return QueuedActorOperation{.disposition = {.sequence = sequence, .kind = Disposition::DisplayModes{}},
                                .sequence = sequence};
}

TEST(ControlActorConfig, BoundsAreCheckedInFieldOrder) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; the conversion
        // also fixes their auto& parameter to the config type.
        void (*change)(PortableGameStreamControlActorConfig&);
        const char* refusal;  // nullptr: accepted
    };
    // Rows sit on the upper limits and one step past them: 1024 commands pass and 1025 fail, 30s
    // passes and 30s + 1ns fails. That step compiles only while the duration fields hold
    // nanoseconds. The cache is refused on both sides of 64, so a larger one is no better than a
    // smaller one. The last row breaks two bounds and expects the command text, which pins the
    // order of the checks.
    const Case cases[] = {
        {"host configuration", [](auto&) {}, nullptr},
        {"one command", [](auto& c) { c.command_capacity = 1; }, nullptr},
        {"1024 commands", [](auto& c) { c.command_capacity = 1024; }, nullptr},
        {"no commands", [](auto& c) { c.command_capacity = 0; }, "command capacity is outside the bounded range"},
        {"1025 commands", [](auto& c) { c.command_capacity = 1025; }, "command capacity is outside the bounded range"},
        {"cache of 63", [](auto& c) { c.response_cache_capacity = 63; },
         "response cache must cover the complete replay window"},
        {"cache of 65", [](auto& c) { c.response_cache_capacity = 65; },
         "response cache must cover the complete replay window"},
        {"tombstone of 30 s", [](auto& c) { c.terminated_tombstone_lifetime = 30s; }, nullptr},
        {"tombstone of 0", [](auto& c) { c.terminated_tombstone_lifetime = 0s; },
         "terminated tombstone lifetime is outside the bounded range"},
        {"tombstone past 30 s", [](auto& c) { c.terminated_tombstone_lifetime = 30s + 1ns; },
         "terminated tombstone lifetime is outside the bounded range"},
        {"operation timeout of 30 s", [](auto& c) { c.actor_operation_timeout = 30s; }, nullptr},
        {"operation timeout past 30 s", [](auto& c) { c.actor_operation_timeout = 30s + 1ns; },
         "actor operation timeout is outside the bounded range"},
        {"lease of 300 s", [](auto& c) { c.session_lease_timeout = 300s; }, nullptr},
        {"lease of 0", [](auto& c) { c.session_lease_timeout = 0s; },
         "session lease timeout is outside the bounded range"},
        {"lease past 300 s", [](auto& c) { c.session_lease_timeout = 300s + 1ns; },
         "session lease timeout is outside the bounded range"},
        {"two faults", [](auto& c) { c.command_capacity = 0, c.session_lease_timeout = 0s; },
         "command capacity is outside the bounded range"},
    };
    for (const auto& test : cases) {
        // A new default config for each row keeps one change from leaking into the next; the first
        // row proves that the defaults pass untouched.
        PortableGameStreamControlActorConfig config;
        test.change(config);
        const auto checked = validate_control_actor_config(config);
        if (test.refusal == nullptr) {
            EXPECT_TRUE(checked) << test.name;
        } else {
            // Equality with std::unexpected is false for a successful result, so this checks the
            // refusal and its text together.
            EXPECT_EQ(checked, std::unexpected(std::string_view(test.refusal))) << test.name;
        }
    }
    EXPECT_EQ(ActorError::invalid_config("command capacity is outside the bounded range").message(),
              "invalid portable GameStream control actor config: command capacity is outside the bounded range");
}

// The unit is the largest one the value fills at least once: 1500ms becomes 1.5s with its
// fraction, while 100ms stays in milliseconds and isn't written as 0.1s.
TEST(ControlActorConfig, DurationsAreWrittenAsTheLogsShowThem) {
    EXPECT_EQ(duration_text(5s), "5s");
    EXPECT_EQ(duration_text(1500ms), "1.5s");
    EXPECT_EQ(duration_text(100ms), "100ms");
    EXPECT_EQ(duration_text(250us), "250µs");
    EXPECT_EQ(duration_text(7ns), "7ns");
}

TEST(ControlSessionResponseCache, KeepsTheLast64SequencesAndTheFirstAnswerOfEach) {
    ActiveControlSession session(registration(7), 1, {});
    // Sequences 36 to 99 fill all 64 places, so storing 100 must drop 36, which is 64 behind, and
    // keep 37, which is 63 behind.
    for (std::uint32_t sequence = 36; sequence < 100; ++sequence) session.cache_response(sequence, {1});
    session.cache_response(100, {2});
    EXPECT_EQ(session.cached_response(36), nullptr);
    ASSERT_NE(session.cached_response(37), nullptr);
    session.cache_response(100, {3});
    EXPECT_EQ(*session.cached_response(100), std::vector<std::uint8_t>{2});

    // The same window across the wrap: 4294967290 is 6 below 2^32, so 57 is 63 ahead of it and
    // leaves it cached, while 58 is 64 ahead and evicts it. A plain numeric comparison would take
    // 57 for the older one.
    ActiveControlSession wrapping(registration(8), 1, {});
    wrapping.cache_response(4294967290u, {1});
    wrapping.cache_response(57, {2});
    EXPECT_NE(wrapping.cached_response(4294967290u), nullptr);
    wrapping.cache_response(58, {3});
    EXPECT_EQ(wrapping.cached_response(4294967290u), nullptr);
    // An older sequence is stored without moving the window.
    wrapping.cache_response(20, {4});
    EXPECT_NE(wrapping.cached_response(20), nullptr);
    EXPECT_EQ(wrapping.newest_cached_sequence, 58u);
}

TEST(ControlSessionQueue, ANewQualityRequestAbsorbsTheQueuedOnesWithTheirVersions) {
    ActiveControlSession session(registration(7), 1, {});
    session.enqueue_actor_operation(quality(3, Protocol::V1), false);
    session.enqueue_actor_operation(display_modes(4), false);
    session.enqueue_actor_operation(quality(5, Protocol::V3), false);
    // Request 3 was folded into 5, leaving display modes 4 and quality 5.
    ASSERT_EQ(session.actor_operations.size(), 2u);
    // The count is what stays queued before the newcomer is added: a quality request would absorb
    // 5 and leave 1, while display modes absorb nothing and leave 2.
    EXPECT_EQ(queued_operation_count_after_coalescing(session.actor_operations, quality(9, Protocol::V3).disposition),
              1u);
    EXPECT_EQ(queued_operation_count_after_coalescing(session.actor_operations, display_modes(9).disposition), 2u);

    // Folding removes the queued request and appends the new one at the back, so display modes 4
    // move to the front. The absorbed request comes first in deferred_responses, followed by those
    // it was already carrying.
    session.enqueue_actor_operation(quality(6, Protocol::V2), false);
    ASSERT_EQ(session.actor_operations.size(), 2u);
    EXPECT_EQ(session.actor_operations.front().sequence, 4u);
    const auto& folded = session.actor_operations.back();
    EXPECT_EQ(folded.sequence, 6u);
    std::vector<std::pair<std::uint32_t, Protocol>> deferred;
    for (const auto& response : folded.deferred_responses)
        deferred.emplace_back(response.sequence, response.protocol_version);
    // Sequence 5 had absorbed 3 before; both keep their own versions.
    EXPECT_EQ(deferred, (std::vector<std::pair<std::uint32_t, Protocol>>{{5, Protocol::V3}, {3, Protocol::V1}}));
    // Absorbed sequences stay in the set, since 3 and 5 are still owed a response although neither
    // has a queue entry of its own.
    EXPECT_EQ(session.actor_sequences, (std::unordered_set<std::uint32_t>{3, 4, 5, 6}));

    // The second argument set to true puts the operation ahead of those already waiting.
    session.enqueue_actor_operation(display_modes(8), true);
    EXPECT_EQ(session.actor_operations.front().sequence, 8u);
}

TEST(ControlSessionQueue, AFailedQualityRequestLeavesTheNewestIntentStillStanding) {
    ActiveControlSession session(registration(7), 1, {});
    // With nothing committed and nothing queued there is no intent to fall back on, so the failed
    // 12 is cleared.
    session.quality_intent_sequence = 12;
    session.refresh_quality_intent_after_failure();
    EXPECT_EQ(session.quality_intent_sequence, std::nullopt);

    // The fallback is now the last committed request, here the highest 32-bit value.
    session.committed_quality_sequence = 4294967295u;
    session.refresh_quality_intent_after_failure();
    EXPECT_EQ(session.quality_intent_sequence, 4294967295u);

    // A queued quality request takes over from the committed one. Sequence 2 is numerically
    // smaller than 4294967295 but three steps newer across the wrap.
    session.enqueue_actor_operation(display_modes(1), false);
    session.enqueue_actor_operation(quality(2, Protocol::V3), false);
    session.refresh_quality_intent_after_failure();
    EXPECT_EQ(session.quality_intent_sequence, 2u);
}

TEST(PlatformOperationOutcome, BecomesTheActorsAnswerOrError) {
    // The first argument is the text of a failed task and the second the platform's result; a
    // result without a failure passes through as the answer.
    const PortableGameStreamControlResponse ack{PortableGameStreamControlResponse::GenericAck{}};
    EXPECT_EQ(flatten_platform_operation(std::nullopt, PlatformOperationResult(ack)), ack);
    // Each layer adds its own prefix, so the backend's reason stays readable at the end of the
    // actor's message.
    EXPECT_EQ(flatten_platform_operation(std::nullopt,
                                         std::unexpected(GameStreamBackendError::display_operation_failed("refused")))
                  .error()
                  .message(),
              "GameStream backend rejected control: display operation failed: refused");
    // A task that failed has no result to give, so its text alone makes the error.
    EXPECT_EQ(flatten_platform_operation("boom", std::nullopt).error().message(),
              "portable GameStream control actor task failed: boom");
}

}  // namespace
}  // namespace lumaris::service
