/*
 * Runs a session guard through its life cycle: a launch admission is issued as a token, consumed
 * once to give a capability, used to bind UDP peers, and ended by a stop or a revocation that
 * resets input. Most checks are entries in one table, and each entry runs against its own fixture.
 * The fixture wires the guard to a hand-driven clock, a scripted random source and a recording
 * backend, so expiry, id collisions and failures happen on demand. Cases also look into the
 * guard's locked state to confirm what was kept or dropped.
 */
#include "gamestream_session_guard/session_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/manual_clock.hpp"

namespace lumaris::service {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using GuardErrorKind = GameStreamSessionGuardError::Kind;
using Capability = GameStreamSessionGuard::Capability;

// Records the sessions whose input was reset; can be told to refuse.
class GuardRecordingBackend final : public GameStreamSessionInputReset {
public:
    std::expected<void, GameStreamBackendError> reset_input_for_session(GameStreamSessionId session_id) override {
        // Recorded before the refusal, so a reset that fails still counts as attempted.
        resets.push_back(session_id);
        if (fail) return std::unexpected(GameStreamBackendError::input_injection_failed("reset refused"));
        return {};
    }
    // Leaves no trace in `resets`, so the ids found there came from per-session resets.
    std::expected<void, GameStreamBackendError> reset_all_input() override { return {}; }

    std::vector<GameStreamSessionId> resets;
    bool fail = false;
};

// Session ids come from a script (then count up from 1000); every other draw starts with its
// own number, so tokens and secrets differ, unless `fill` makes every byte the same.
struct ScriptedRandom {
    std::expected<void, CryptoError> operator()(std::span<std::uint8_t> buffer) {
        if (fail) return std::unexpected(CryptoError::random_generation_failed("no entropy"));
        // The length alone tells the two kinds of draw apart: four bytes are a session id, written
        // most significant byte first. Id 1000 (0x3e8) becomes 00 00 03 e8, and the scripted ids
        // come out as written only if the guard reads them in that order.
        if (buffer.size() == 4) {
            // The counter moves on even when the script supplies the id, so after one scripted id
            // the next unscripted one is 1001.
            std::uint32_t id = next_id++;
            if (!session_ids.empty()) {
                id = session_ids.front();
                session_ids.pop_front();
            }
            buffer[0] = static_cast<std::uint8_t>(id >> 24);
            buffer[1] = static_cast<std::uint8_t>(id >> 16);
            buffer[2] = static_cast<std::uint8_t>(id >> 8);
            buffer[3] = static_cast<std::uint8_t>(id);
            return {};
        }
        ++draws;
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            // The first four bytes are the draw number, lowest byte first, and the rest are their
            // own index: draw 1 gives 01 00 00 00 04 05 and so on. Setting `fill` removes that
            // difference and makes draws collide.
            buffer[i] = fill ? *fill : static_cast<std::uint8_t>(i < 4 ? draws >> (8 * i) : i);
        }
        return {};
    }

    std::deque<std::uint32_t> session_ids;
    std::uint32_t next_id = 1000;
    std::uint32_t draws = 0;
    std::optional<std::uint8_t> fill;
    // Checked before anything else, so a failing draw uses up neither a scripted id nor a number.
    bool fail = false;
};

constexpr char kGamestreamSessionGuardHost[] = "host-1";
constexpr char kViewer[] = "viewer.a";

struct GuardFixture {
    GuardFixture() {
        // The lambda captures `this`, so a case can change `random` after construction and the
        // guard sees it at its next draw. For the same reason the fixture must not be copied or
        // moved while the guard is alive.
        guard = GameStreamSessionGuard::with_limits(
            backend, {.clock = clock, .random = [this](std::span<std::uint8_t> buffer) { return random(buffer); }});
    }

    // Gives back the plain token text. A refusal marks the test as failed and yields an empty
    // string, so cases that expect a refusal call the guard directly.
    std::string issue(const std::string& viewer = kViewer, std::chrono::nanoseconds ahead = 60s) {
        auto admission = guard->issue_launch_admission(kGamestreamSessionGuardHost, viewer, clock->wall_now() + ahead);
        EXPECT_TRUE(admission.has_value()) << (admission ? "" : admission.error().message());
        return admission ? std::string(admission->token.expose_secret()) : std::string();
    }

    // Both clocks are read here and passed in, so a launch is judged at the manual clock's
    // present. The default origin is the address that the session's UDP packets must later come
    // from; std::nullopt stands for a launch whose address is not known yet.
    std::expected<Capability, GameStreamSessionGuardError> consume(
        const std::string& token, const std::string& viewer = kViewer,
        std::optional<boost::asio::ip::address> origin = make_address("192.0.2.10")) {
        return guard->consume_launch_at(kGamestreamSessionGuardHost, viewer, token, origin, clock->monotonic_now(),
                                        clock->wall_now());
    }

    // Issues and consumes in one step, leaving no pending admission for the viewer. A failure is
    // recorded here and yields a null capability.
    Capability launch(const std::string& viewer = kViewer,
                      std::optional<boost::asio::ip::address> origin = make_address("192.0.2.10")) {
        auto capability = consume(issue(viewer), viewer, origin);
        EXPECT_TRUE(capability.has_value()) << (capability ? "" : capability.error().message());
        return capability ? *capability : nullptr;
    }

    // A refused token is an ordinary false, whereas an error fails the test. Only well-formed
    // identities and an available state may therefore be used with this helper.
    bool valid(const std::string& token, const std::string& viewer = kViewer) {
        auto result = guard->launch_admission_is_valid(kGamestreamSessionGuardHost, viewer, token);
        EXPECT_TRUE(result.has_value());
        return result.value_or(false);
    }

    std::expected<GameStreamUdpPeerBinding, GameStreamSessionGuardError> bind(const Capability& capability,
                                                                              GameStreamUdpChannel channel,
                                                                              const char* address, std::uint16_t port) {
        // The capability's own id is passed as the selector, so a selector mismatch can only be
        // provoked by calling bind_udp_peer directly.
        return guard->bind_udp_peer(*capability, capability->session_id, channel,
                                    udp::endpoint(make_address(address), port));
    }

    // The object returned by lock_state() is a temporary that dies at the end of the statement, so
    // the state is not held into the next guard call. The result is dereferenced unchecked, so
    // these three helpers need an available state.
    std::size_t pending_count() { return (*guard->lock_state())->pending.size(); }
    std::size_t active_count() { return (*guard->lock_state())->active.size(); }
    bool owed(GameStreamSessionId id) { return (*guard->lock_state())->input_reset_owed.contains(id); }

    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
    std::shared_ptr<GuardRecordingBackend> backend = std::make_shared<GuardRecordingBackend>();
    ScriptedRandom random;
    std::shared_ptr<GameStreamSessionGuard> guard;
};

template <typename T>
void expect_error(const std::expected<T, GameStreamSessionGuardError>& result, GuardErrorKind kind, const char* text) {
    // Stops before error() is read from a result that holds a value. The assertion leaves only
    // this helper, and the calling case carries on.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), kind);
    EXPECT_EQ(result.error().message(), text);
}

struct GuardCase {
    const char* name;
    std::function<void(GuardFixture&)> run;
};

const GuardCase kGuardCases[] = {
    {"token_is_43_url_safe_characters_and_expiry_in_wall_milliseconds",
     [](GuardFixture& f) {
         f.random.fill = 0xfb;  // bytes that standard Base64 writes as "+" and "/"
         const auto expires_at = f.clock->wall_now() + 60s;
         auto admission = f.guard->issue_launch_admission(kGamestreamSessionGuardHost, kViewer, expires_at);
         ASSERT_TRUE(admission);
         const std::string token(admission->token.expose_secret());
         EXPECT_TRUE(is_well_formed_launch_token(token)) << token;
         // Three bytes of 0xfb are the bits 111110 111111 101111 111011, or 62, 63, 47 and 59. The
         // URL-safe alphabet writes these as "-", "_", "v" and "7", where standard Base64 would
         // begin with "+/".
         EXPECT_EQ(token.substr(0, 4), "-_v7");
         EXPECT_EQ(admission->expires_at_ms,
                   std::chrono::duration_cast<std::chrono::milliseconds>(expires_at.time_since_epoch()).count());
         EXPECT_TRUE(f.valid(token));
         // Only the digest is kept.
         const auto state = f.guard->lock_state();
         ASSERT_EQ((*state)->pending.size(), 1u);
         EXPECT_EQ((*state)->pending.begin()->first,
                   sha256({reinterpret_cast<const std::uint8_t*>(token.data()), token.size()}));
     }},
    {"malformed_tokens_are_rejected_and_never_valid",
     [](GuardFixture& f) {
         const std::string token = f.issue();
         const auto with_first = [&](char c) {
             std::string changed = token;
             changed[0] = c;
             return changed;
         };
         // One character short, one too many, the two characters that only standard Base64 uses,
         // and padding in the last place of an otherwise full-length token.
         for (const std::string& bad :
              {token.substr(0, 42), token + "A", with_first('+'), with_first('/'), token.substr(0, 42) + "="}) {
             EXPECT_FALSE(f.valid(bad)) << bad;
             expect_error(f.consume(bad), GuardErrorKind::AdmissionRejected,
                          "GameStream launch admission was rejected");
         }
         // The refused attempts did not use up the real admission.
         EXPECT_TRUE(f.valid(token));
     }},
    {"invalid_identifiers_are_refused_everywhere",
     [](GuardFixture& f) {
         const std::string token = f.issue();
         // One character over the limit of 128 accepted at the end of this case, then empty, then
         // containing a space, then a letter outside ASCII.
         for (const std::string& bad : {std::string(129, 'a'), std::string(), std::string("a b"), std::string("é")}) {
             const char* text = "invalid GameStream host or viewer identity";
             expect_error(f.guard->issue_launch_admission(kGamestreamSessionGuardHost, bad, f.clock->wall_now() + 60s),
                          GuardErrorKind::InvalidIdentity, text);
             expect_error(f.guard->issue_launch_admission(bad, kViewer, f.clock->wall_now() + 60s),
                          GuardErrorKind::InvalidIdentity, text);
             // A malformed identity is an error even for this yes-or-no question, unlike a
             // well-formed identity that does not match the token, which gives false.
             expect_error(f.guard->launch_admission_is_valid(bad, kViewer, token), GuardErrorKind::InvalidIdentity,
                          text);
             expect_error(f.consume(token, bad), GuardErrorKind::InvalidIdentity, text);
             expect_error(f.guard->revoke_viewer(kGamestreamSessionGuardHost, bad), GuardErrorKind::InvalidIdentity,
                          text);
         }
         EXPECT_TRUE(f.guard->issue_launch_admission(std::string(128, 'h'), "A.z_9:-", f.clock->wall_now() + 60s));
     }},
    {"expiry_must_lie_1ms_to_300s_ahead",
     [](GuardFixture& f) {
         const auto now = f.clock->wall_now();
         // Both ends of the range are accepted: exactly 300s and exactly 1ms.
         EXPECT_TRUE(f.guard->issue_launch_admission(kGamestreamSessionGuardHost, "a", now + 300s));
         EXPECT_TRUE(f.guard->issue_launch_admission(kGamestreamSessionGuardHost, "b", now + 1ms));
         // One nanosecond too far, half a millisecond too near, no time at all, and the past. The
         // last value is the lowest the clock can express, where subtracting a present after the
         // epoch would overflow, so it must be refused without relying on that difference.
         for (const auto expires_at :
              {now + 300s + 1ns, now + 500us, now, now - 1s, std::chrono::system_clock::time_point::min()}) {
             expect_error(f.guard->issue_launch_admission(kGamestreamSessionGuardHost, "c", expires_at),
                          GuardErrorKind::InvalidExpiry, "invalid GameStream launch expiry");
         }
     }},
    {"admission_ends_on_either_clock",
     [](GuardFixture& f) {
         const std::string short_lived = f.issue("a", 1ms);
         const std::string wall_bound = f.issue("b", 60s);
         EXPECT_TRUE(f.valid(short_lived, "a"));
         f.clock->advance(999us);
         EXPECT_TRUE(f.valid(short_lived, "a"));
         // 999us + 1us is exactly 1ms, and the admission is already over: the deadline itself does
         // not belong to its lifetime.
         f.clock->advance(1us);
         EXPECT_FALSE(f.valid(short_lived, "a"));
         // The wall clock jumping past the expiry ends it too, although the monotonic deadline is ahead.
         f.clock->advance_wall_only(60s);
         expect_error(f.consume(wall_bound, "b"), GuardErrorKind::AdmissionRejected,
                      "GameStream launch admission was rejected");
         // Expired admissions are removed from the registry, not merely refused.
         EXPECT_EQ(f.pending_count(), 0u);
     }},
    {"eight_pending_admissions_at_most_and_a_new_token_replaces_the_old",
     [](GuardFixture& f) {
         std::vector<std::string> tokens;
         for (int i = 0; i < 8; ++i) tokens.push_back(f.issue("viewer" + std::to_string(i)));
         expect_error(
             f.guard->issue_launch_admission(kGamestreamSessionGuardHost, "viewer8", f.clock->wall_now() + 60s),
             GuardErrorKind::PendingRegistryFull, "GameStream pending-launch registry is full");
         // Succeeds although the registry is full, because it takes the place of viewer0's own
         // entry and the count stays at eight.
         const std::string renewed = f.issue("viewer0");
         EXPECT_FALSE(f.valid(tokens[0], "viewer0"));
         EXPECT_TRUE(f.valid(renewed, "viewer0"));
         expect_error(f.consume(tokens[0], "viewer0"), GuardErrorKind::AdmissionRejected,
                      "GameStream launch admission was rejected");
     }},
    {"expired_admissions_leave_room",
     [](GuardFixture& f) {
         for (int i = 0; i < 8; ++i) f.issue("viewer" + std::to_string(i), 1ms);
         f.clock->advance(1ms);
         // The expired entries must be cleared before the limit is checked, or this ninth request
         // would be refused. Only the new admission is left afterwards.
         EXPECT_TRUE(
             f.guard->issue_launch_admission(kGamestreamSessionGuardHost, "viewer8", f.clock->wall_now() + 60s));
         EXPECT_EQ(f.pending_count(), 1u);
     }},
    {"token_for_another_pair_is_refused_and_stays_pending",
     [](GuardFixture& f) {
         const std::string token = f.issue();
         EXPECT_FALSE(*f.guard->launch_admission_is_valid("host-2", kViewer, token));
         // A missing origin is acceptable in itself, as the relayed case shows, so the refusal
         // comes from the host name.
         expect_error(f.guard->consume_launch_at("host-2", kViewer, token, std::nullopt, f.clock->monotonic_now(),
                                                 f.clock->wall_now()),
                      GuardErrorKind::AdmissionRejected, "GameStream launch admission was rejected");
         expect_error(f.consume(token, "viewer.b"), GuardErrorKind::AdmissionRejected,
                      "GameStream launch admission was rejected");
         EXPECT_TRUE(f.consume(token));
     }},
    {"a_token_launches_once",
     [](GuardFixture& f) {
         const std::string token = f.issue();
         EXPECT_TRUE(f.consume(token));
         EXPECT_FALSE(f.valid(token));
         expect_error(f.consume(token), GuardErrorKind::AdmissionRejected, "GameStream launch admission was rejected");
         // The second attempt with the same token added no session.
         EXPECT_EQ(f.active_count(), 1u);
     }},
    {"four_active_sessions_at_most_and_the_refused_token_stays_usable",
     [](GuardFixture& f) {
         std::vector<Capability> sessions;
         for (int i = 0; i < 4; ++i) sessions.push_back(f.launch("viewer" + std::to_string(i)));
         // The admission can be issued because pending and active entries have separate limits;
         // only consuming it meets the full active registry.
         const std::string fifth = f.issue("viewer4");
         expect_error(f.consume(fifth, "viewer4"), GuardErrorKind::ActiveRegistryFull,
                      "GameStream active-session registry is full");
         EXPECT_TRUE(f.valid(fifth, "viewer4"));
         EXPECT_TRUE(*f.guard->stop_session(*sessions[0]));
         EXPECT_TRUE(f.consume(fifth, "viewer4"));

         // Being turned away by a full registry does not extend an admission. A place is freed
         // after the ten seconds have passed, so the final refusal can only be due to expiry.
         const std::string sixth = f.issue("viewer5", 10s);
         expect_error(f.consume(sixth, "viewer5"), GuardErrorKind::ActiveRegistryFull,
                      "GameStream active-session registry is full");
         f.clock->advance(10s);
         EXPECT_TRUE(*f.guard->stop_session(*sessions[1]));
         expect_error(f.consume(sixth, "viewer5"), GuardErrorKind::AdmissionRejected,
                      "GameStream launch admission was rejected");
     }},
    {"unspecified_origin_is_refused_whatever_its_port",
     [](GuardFixture& f) {
         const std::string token = f.issue();
         expect_error(f.consume(token, kViewer, make_address("0.0.0.0")), GuardErrorKind::AdmissionRejected,
                      "GameStream launch admission was rejected");
         expect_error(f.consume(token, kViewer, make_address("::")), GuardErrorKind::AdmissionRejected,
                      "GameStream launch admission was rejected");
         // A refusal over the origin does not spend the token either.
         EXPECT_TRUE(f.valid(token));
     }},
    {"session_ids_skip_zero_and_ids_still_in_use",
     [](GuardFixture& f) {
         // Viewer "a" draws 0, which is skipped, and then gets 7. Viewer "b" draws 7, which is in
         // use, then 0, and finally gets 9.
         f.random.session_ids = {0, 7, 7, 0, 9};
         EXPECT_EQ(f.launch("a")->session_id, 7u);
         EXPECT_EQ(f.launch("b")->session_id, 9u);
     }},
    {"owed_input_reset_keeps_an_id_from_being_reissued",
     [](GuardFixture& f) {
         f.random.session_ids = {7};
         const auto first = f.launch("a");
         // The input-open lock is held elsewhere: the reset cannot run, so the id stays owed.
         std::shared_ptr<InputOpenFlag> flag = (*f.guard->lock_state())->active.at(7).input_open;
         try {
             // Unwinding destroys `held`, so the lock is free again when stop_session runs. What
             // makes the flag unusable is that its holder left through an exception.
             auto held = flag->lock();
             throw std::runtime_error("injection failed abruptly");
         } catch (const std::runtime_error&) {
         }
         // The error concerns this session's flag alone: the guard itself still works, as the
         // launch below shows.
         expect_error(f.guard->stop_session(*first), GuardErrorKind::StateUnavailable,
                      "GameStream session-guard state is unavailable");
         EXPECT_TRUE(f.owed(7));
         // The id 7 is offered again and passed over because its reset is still owed, so the draw
         // moves on to 8.
         f.random.session_ids = {7, 8};
         EXPECT_EQ(f.launch("b")->session_id, 8u);
     }},
    {"stop_session_resets_input_and_frees_the_id",
     [](GuardFixture& f) {
         f.random.session_ids = {7};
         const auto session = f.launch();
         // Taken before the stop, because the session's entry is gone afterwards and the flag
         // could no longer be reached through it.
         const auto flag = (*f.guard->lock_state())->active.at(7).input_open;
         EXPECT_TRUE(*f.guard->stop_session(*session));
         EXPECT_EQ(f.backend->resets, std::vector<GameStreamSessionId>{7});
         EXPECT_FALSE(**flag->lock());
         EXPECT_FALSE(f.owed(7));
         // Stopping twice is no error; false says there was nothing left to stop, and no second
         // reset is needed.
         EXPECT_FALSE(*f.guard->stop_session(*session));
         // With the session gone and no reset owed, the same id may be handed out at once.
         f.random.session_ids = {7};
         EXPECT_EQ(f.launch()->session_id, 7u);
     }},
    {"failed_backend_reset_is_reported_and_the_id_is_freed",
     [](GuardFixture& f) {
         const auto session = f.launch();
         f.backend->fail = true;
         expect_error(f.guard->stop_session(*session), GuardErrorKind::Backend,
                      "input injection failed: reset refused");
         // A reset that the backend refused counts as attempted, so nothing stays owed. Compare
         // the case above where the reset could not run at all and the id was kept back.
         EXPECT_FALSE(f.owed(session->session_id));
         EXPECT_EQ(f.active_count(), 0u);
     }},
    {"sixteen_colliding_draws_give_random_unavailable",
     [](GuardFixture& f) {
         // Every token now comes out the same, so a second admission collides with the pending one
         // on each draw.
         f.random.fill = 0x5a;
         const std::string token = f.issue("a");
         expect_error(f.guard->issue_launch_admission(kGamestreamSessionGuardHost, "b", f.clock->wall_now() + 60s),
                      GuardErrorKind::RandomUnavailable, "operating-system random generation failed");
         // Zero is never a usable id, so all sixteen draws are wasted. A seventeenth would fall
         // through to the counter and succeed, so this also pins the number of attempts.
         f.random.session_ids = std::deque<std::uint32_t>(16, 0);
         expect_error(f.consume(token, "a"), GuardErrorKind::RandomUnavailable,
                      "operating-system random generation failed");
         EXPECT_TRUE(f.valid(token, "a"));
         // The script is used up, and its sixteen draws also moved the counter on, so this launch
         // gets id 1016.
         EXPECT_TRUE(f.consume(token, "a"));
     }},
    {"failing_randomness_gives_random_unavailable",
     [](GuardFixture& f) {
         // Issued while random numbers still work, so that the later refusal comes from consuming
         // the token and not from issuing it.
         const std::string token = f.issue();
         f.random.fail = true;
         expect_error(f.guard->issue_launch_admission(kGamestreamSessionGuardHost, "b", f.clock->wall_now() + 60s),
                      GuardErrorKind::RandomUnavailable, "operating-system random generation failed");
         expect_error(f.consume(token), GuardErrorKind::RandomUnavailable, "operating-system random generation failed");
         // The failed launch left the admission in place, and the token can be tried again.
         EXPECT_TRUE(f.valid(token));
     }},
    {"udp_channels_bind_control_first_and_only_from_the_session_address",
     [](GuardFixture& f) {
         const auto session = f.launch(kViewer, make_address("192.0.2.10"));
         using enum GameStreamUdpChannel;
         // The address is right, but video must wait until control is bound, so the order of
         // binding is what is refused.
         expect_error(f.bind(session, Video, "192.0.2.10", 5000), GuardErrorKind::ControlPeerUnbound,
                      "GameStream control peer is not bound for this session");
         expect_error(f.bind(session, Control, "192.0.2.11", 5002), GuardErrorKind::SourceMismatch,
                      "GameStream packet source does not match its session");
         expect_error(f.bind(session, Control, "0.0.0.0", 5002), GuardErrorKind::SourceMismatch,
                      "GameStream packet source does not match its session");
         // The same endpoint again changes nothing, while a new port from the same address
         // replaces the old one. The port may move during a session, but the address may not.
         EXPECT_EQ(*f.bind(session, Control, "192.0.2.10", 5002), GameStreamUdpPeerBinding::NewlyBound);
         EXPECT_EQ(*f.bind(session, Control, "192.0.2.10", 5002), GameStreamUdpPeerBinding::Unchanged);
         EXPECT_EQ(*f.bind(session, Control, "192.0.2.10", 6002), GameStreamUdpPeerBinding::Rebound);
         // The peer reported is the latest control endpoint, with port 6002 and not the first
         // 5002.
         EXPECT_EQ(*f.guard->udp_peer(*session, session->session_id), udp::endpoint(make_address("192.0.2.10"), 6002));
         expect_error(f.bind(session, Video, "192.0.2.99", 5000), GuardErrorKind::SourceMismatch,
                      "GameStream packet source does not match its session");
         EXPECT_EQ(*f.bind(session, Video, "192.0.2.10", 5000), GameStreamUdpPeerBinding::NewlyBound);
         EXPECT_EQ(*f.bind(session, Audio, "192.0.2.10", 5001), GameStreamUdpPeerBinding::NewlyBound);
         // IPv4-mapped IPv6 is another family, not the same address.
         expect_error(f.bind(session, Audio, "::ffff:192.0.2.10", 5001), GuardErrorKind::SourceMismatch,
                      "GameStream packet source does not match its session");
     }},
    {"relayed_launch_takes_its_address_from_the_first_control_source",
     [](GuardFixture& f) {
         const auto session = f.launch(kViewer, std::nullopt);
         using enum GameStreamUdpChannel;
         EXPECT_EQ(*f.bind(session, Control, "2001:db8::5", 7000), GameStreamUdpPeerBinding::NewlyBound);
         // The fixture's usual address has no standing here, since the session took 2001:db8::5
         // from its control packet. Only the address is shared between channels: control uses port
         // 7000 and video 7001.
         expect_error(f.bind(session, Video, "192.0.2.10", 5000), GuardErrorKind::SourceMismatch,
                      "GameStream packet source does not match its session");
         EXPECT_EQ(*f.bind(session, Video, "2001:db8::5", 7001), GameStreamUdpPeerBinding::NewlyBound);
     }},
    {"a_capability_works_only_for_its_own_session_and_secret",
     [](GuardFixture& f) {
         const auto session = f.launch();
         // The capability is genuine but the packet names another session, which is reported
         // differently from an unknown capability.
         expect_error(f.guard->bind_udp_peer(*session, session->session_id + 1, GameStreamUdpChannel::Control,
                                             udp::endpoint(make_address("192.0.2.10"), 1)),
                      GuardErrorKind::SelectorMismatch, "GameStream session selector does not match its capability");
         // The id is copied from the live session, but the secret is not the one made at launch.
         // The guard answers just as it does for a session that has ended, so the reply does not
         // reveal that the id is in use.
         GameStreamSessionCapability forged;
         forged.session_id = session->session_id;
         expect_error(f.guard->bind_udp_peer(forged, forged.session_id, GameStreamUdpChannel::Control,
                                             udp::endpoint(make_address("192.0.2.10"), 1)),
                      GuardErrorKind::SessionInactive, "GameStream session is inactive");
         expect_error(f.guard->udp_peer(forged, forged.session_id), GuardErrorKind::SessionInactive,
                      "GameStream session is inactive");
         // Stopping with the wrong secret reports that nothing was stopped, and the real session
         // and its input are left alone.
         EXPECT_FALSE(*f.guard->stop_session(forged));
         EXPECT_EQ(f.active_count(), 1u);
         EXPECT_TRUE(f.backend->resets.empty());
     }},
    {"revoke_withdraws_one_viewer_only",
     [](GuardFixture& f) {
         const auto revoked = f.launch("a");
         // Issued after the launch, because launching spends its own token. Viewer "a" now has
         // both an active session and a pending admission, and revoking must end the two together.
         const std::string revoked_token = f.issue("a");
         const auto kept = f.launch("b");
         const std::string kept_token = f.issue("c");
         ASSERT_TRUE(f.guard->revoke_viewer(kGamestreamSessionGuardHost, "a"));
         EXPECT_EQ(f.backend->resets, std::vector<GameStreamSessionId>{revoked->session_id});
         EXPECT_FALSE(f.valid(revoked_token, "a"));
         expect_error(f.guard->udp_peer(*revoked, revoked->session_id), GuardErrorKind::SessionInactive,
                      "GameStream session is inactive");
         EXPECT_TRUE(f.guard->udp_peer(*kept, kept->session_id));
         EXPECT_TRUE(f.valid(kept_token, "c"));
         // Another host's viewer of the same name is someone else.
         ASSERT_TRUE(f.guard->revoke_viewer("host-2", "b"));
         EXPECT_TRUE(f.guard->udp_peer(*kept, kept->session_id));
     }},
    {"stop_all_empties_the_books_and_resets_every_session",
     [](GuardFixture& f) {
         const auto a = f.launch("a");
         const auto b = f.launch("b");
         const std::string token = f.issue("c");
         const auto outcome = f.guard->stop_all();
         ASSERT_TRUE(outcome);
         // Only the admission for "c" was still pending; those for "a" and "b" were spent by their
         // launches.
         EXPECT_EQ(outcome->admissions_withdrawn, 1u);
         EXPECT_EQ(outcome->sessions_stopped, 2u);
         EXPECT_TRUE(outcome->input_reset);
         // Compared as sets, so the order in which sessions are reset is left open.
         EXPECT_EQ(std::set<GameStreamSessionId>(f.backend->resets.begin(), f.backend->resets.end()),
                   (std::set<GameStreamSessionId>{a->session_id, b->session_id}));
         EXPECT_EQ(f.pending_count(), 0u);
         EXPECT_EQ(f.active_count(), 0u);
         EXPECT_FALSE(f.owed(a->session_id));
         EXPECT_FALSE(f.valid(token, "c"));
     }},
    {"a_holder_failing_abruptly_makes_the_state_unavailable_for_good",
     [](GuardFixture& f) {
         // The session and the token are made first because neither can be obtained once the state
         // is lost.
         const auto session = f.launch();
         const std::string token = f.issue("b");
         try {
             // The variable is never read; it only has to be in scope when the exception is
             // thrown, so that unwinding releases the state from a failing holder.
             auto state = f.guard->lock_state();
             throw std::runtime_error("bookkeeping failed half-way");
         } catch (const std::runtime_error&) {
         }
         const char* text = "GameStream session-guard state is unavailable";
         expect_error(f.guard->issue_launch_admission(kGamestreamSessionGuardHost, "c", f.clock->wall_now() + 60s),
                      GuardErrorKind::StateUnavailable, text);
         expect_error(f.guard->launch_admission_is_valid(kGamestreamSessionGuardHost, "b", token),
                      GuardErrorKind::StateUnavailable, text);
         // The token is genuine and unspent, yet the state error comes first. The calls here all
         // give the same answer, so none of them repairs the state for the next.
         expect_error(f.consume(token, "b"), GuardErrorKind::StateUnavailable, text);
         expect_error(f.guard->lock_state(), GuardErrorKind::StateUnavailable, text);
         expect_error(f.guard->udp_peer(*session, session->session_id), GuardErrorKind::StateUnavailable, text);
         expect_error(f.bind(session, GameStreamUdpChannel::Control, "192.0.2.10", 1), GuardErrorKind::StateUnavailable,
                      text);
         expect_error(f.guard->stop_session(*session), GuardErrorKind::StateUnavailable, text);
         expect_error(f.guard->stop_all(), GuardErrorKind::StateUnavailable, text);
         expect_error(f.guard->revoke_viewer(kGamestreamSessionGuardHost, kViewer), GuardErrorKind::StateUnavailable,
                      text);
     }},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// GuardCase. Failures then show the case name instead of the raw bytes of the struct.
void PrintTo(const GuardCase& guard_case, std::ostream* out) {
    *out << guard_case.name;
}

class SessionGuardCases : public ::testing::TestWithParam<GuardCase> {};

// The fixture is built anew for each case, so clock, script and registries never carry over from
// one to the next.
TEST_P(SessionGuardCases, Holds) {
    GuardFixture fixture;
    GetParam().run(fixture);
}

// The case names become test names, so they must be unique and contain only ASCII letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(SessionGuard, SessionGuardCases, ::testing::ValuesIn(kGuardCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SessionGuard, ControlSecretIsTheVideoKeyThenTheIv) {
    SessionSecrets secrets;
    for (std::uint8_t i = 0; i < 16; ++i) {
        // The three patterns do not overlap, so a byte from the wrong source or the wrong position
        // shows up. The result should run from 0 to 15 and then from 0x80 to 0x8f, with no 0xee
        // from the audio key.
        secrets.video_key.mutable_span()[i] = i;
        secrets.audio_key.mutable_span()[i] = 0xee;
        secrets.iv.mutable_span()[i] = 0x80 + i;
    }
    const auto control = secrets.control_secret();
    for (std::uint8_t i = 0; i < 16; ++i) {
        EXPECT_EQ(control.span()[i], i);
        EXPECT_EQ(control.span()[16 + i], 0x80 + i);
    }
}

TEST(SessionGuard, ConcurrentLaunchesNeverExceedTheCap) {
    GuardFixture fixture;
    std::vector<std::string> tokens;
    // All eight admissions fit the pending limit and are issued before any thread starts, so the
    // threads compete only for the four active places.
    for (int i = 0; i < 8; ++i) tokens.push_back(fixture.issue("viewer" + std::to_string(i)));
    std::atomic<int> launched{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            // The index is captured by value, since the loop variable changes while the threads
            // run. Refusals are expected here and are simply not counted.
            if (fixture.consume(tokens[i], "viewer" + std::to_string(i))) ++launched;
        });
    }
    // The totals are read only after every thread has finished.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(launched.load(), 4);
    EXPECT_EQ(fixture.active_count(), 4u);
    // The four refused launches kept their admissions: 8 issued less 4 consumed.
    EXPECT_EQ(fixture.pending_count(), 4u);
}

}  // namespace
}  // namespace lumaris::service
