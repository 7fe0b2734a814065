/*
 * Plays both ends of a control session: key_event builds a protected request as the viewer would,
 * and receive runs the host's steps and returns the protected acknowledgement. The two
 * authenticators share one secret, while the ordering tracker and the list of applied events
 * persist across requests. Ordering is committed only after dispatch has succeeded in handing over
 * the input, and the verified request is committed last, just before the answer is built.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "gamestream_control_actor/control_response.hpp"
#include "gamestream_control_auth/control_auth.hpp"
#include "gamestream_control_dispatch/control_dispatch.hpp"
#include "gamestream_control_messages/control_message_parser.hpp"
#include "gamestream_input_ordering/input_ordering.hpp"
#include "support/keyframe_only_handler.hpp"

// One session's fresh input requests taken through authentication, parsing, ordering and
// dispatch in the order the control actor applies them, and answered on the way back.
namespace lumaris::service {
namespace {

using Bytes = std::vector<std::uint8_t>;

class NoKeyframes final : public testing_support::KeyframeOnlyHandler {
public:
    std::expected<void, GameStreamBackendError> latch_idr(GameStreamSessionId, bool) override { return {}; }
};

constexpr GameStreamSessionId kSession = 31;

class ControlPipeline : public ::testing::Test {
protected:
    void SetUp() override {
        // Both ends must hold the same 32 bytes, a0 up to bf, or neither would accept what the
        // other protects.
        for (std::size_t i = 0; i < 32; ++i) secret.mutable_span()[i] = static_cast<std::uint8_t>(0xa0 + i);
        ASSERT_TRUE(host.register_key(kSession, secret));
        ASSERT_TRUE(viewer.register_key(kSession, secret));
    }

    // Writes the type, the sequence and the key code with the low byte first, then two zero bytes
    // that complete the 10-byte keyboard packet. Subtype 4 is a press and 5 a release.
    Bytes key_event(std::uint8_t subtype, std::uint32_t sequence, std::uint16_t key_code) {
        const Bytes plaintext{1,
                              static_cast<std::uint8_t>(sequence),
                              static_cast<std::uint8_t>(sequence >> 8),
                              static_cast<std::uint8_t>(sequence >> 16),
                              static_cast<std::uint8_t>(sequence >> 24),
                              subtype,
                              static_cast<std::uint8_t>(key_code),
                              static_cast<std::uint8_t>(key_code >> 8),
                              0,
                              0};
        return *protect_with_key(plaintext, derive_control_mac_key(secret));
    }

    // The host's answer to a fresh request; nothing for a duplicate.
    std::optional<Bytes> receive(const Bytes& datagram) {
        auto verified = host.verify(datagram);
        EXPECT_TRUE(verified) << verified.error().message();
        // ASSERT macros need a function returning void, so a failed verification has to leave by
        // hand before the result is used.
        if (!verified || !verified->fresh()) return std::nullopt;
        const auto message = parse_game_stream_control_message(verified->plaintext());
        EXPECT_TRUE(message);
        const auto ordered = prepare_ordered_packet(ordering, *message);
        if (!ordered.stale()) {
            const auto& apply = std::get<OrderedControlPacket::Apply>(ordered.outcome);
            // A new sink for each request keeps an earlier event from being mistaken for this one.
            // Taking its content unconditionally means that receive suits input requests only.
            GuardedControlSink sink(handler, kSession);
            EXPECT_TRUE(dispatch_game_stream_control(apply.message, {}, sink));
            applied.push_back(*sink.take_input());
            commit_ordering(ordering, message->sequence, apply.targets);
        }
        // Runs for stale requests too: they are answered like applied ones, and a resend must then
        // count as a duplicate.
        const auto sequence = std::move(*verified).commit().sequence;
        return *protect_with_key(generic_ack_plaintext(sequence), host.find(kSession)->mac_key);
    }

    SecretBytes<32> secret;
    GameStreamControlAuth host;
    GameStreamControlAuth viewer;
    GameStreamInputOrderingTracker ordering;
    NoKeyframes handler;
    std::vector<GameStreamInputEvent> applied;
};

TEST_F(ControlPipeline, AStaleReleaseIsAcknowledgedButNotApplied) {
    // The press has sequence 10 and the release 9, so the release was sent first but arrives
    // second. Applying it would let go of a key that is meant to be down.
    const auto press_ack = receive(key_event(4, 10, 0x41));
    const auto release_ack = receive(key_event(5, 9, 0x41));
    ASSERT_TRUE(press_ack && release_ack);
    EXPECT_EQ(applied, (std::vector<GameStreamInputEvent>{{GameStreamKey{0x41, true}}}));

    // The viewer authenticates the acknowledgement of the stale request under the session key.
    const auto ack = viewer.verify(*release_ack);
    ASSERT_TRUE(ack) << ack.error().message();
    // The answer names sequence 9, the request it belongs to, and not the newer 10.
    EXPECT_EQ(Bytes(ack->plaintext().begin(), ack->plaintext().end()), generic_ack_plaintext(9));

    // Its retransmission is a duplicate now: it is answered from the actor's cache, not applied again.
    EXPECT_FALSE(receive(key_event(5, 9, 0x41)));
    EXPECT_TRUE(receive(key_event(5, 11, 0x41)));
    // The press and the release at 11, which is newer than 10; the resend of 9 added nothing.
    EXPECT_EQ(applied.size(), 2u);
}

}  // namespace
}  // namespace lumaris::service
