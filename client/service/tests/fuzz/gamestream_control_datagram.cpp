#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "gamestream_control_auth/control_auth.hpp"
#include "gamestream_control_dispatch/control_dispatch.hpp"
#include "gamestream_control_messages/control_message_parser.hpp"
#include "gamestream_input_ordering/input_ordering.hpp"

// The bytes are tried twice: as one datagram off the wire (and as a bare plaintext), then as
// a series of plaintexts that a viewer signs with its session key, which drives verification,
// the replay window, the parser, the dispatch and input ordering the way the control actor
// does. Each series starts from fresh state, so every finding replays on its own.
namespace {

using namespace lumaris::service;

class AcceptingHandler final : public PortableGameStreamControlHandler {
public:
    std::expected<void, GameStreamBackendError> latch_idr(GameStreamSessionId, bool) override { return {}; }
    boost::asio::awaitable<OperationResult> commit_actor_operation(GameStreamSessionId, GameStreamControlDisposition,
                                                                   ControlSessionAlive, std::uint64_t) override {
        co_return PortableGameStreamControlResponse{PortableGameStreamControlResponse::GenericAck{}};
    }
    boost::asio::awaitable<std::expected<void, GameStreamBackendError>> retire_inactive_session(
        std::shared_ptr<const GameStreamSessionCapability>) override {
        co_return std::expected<void, GameStreamBackendError>{};
    }
};

SecretBytes<32> secret_from(std::uint8_t first) {
    SecretBytes<32> secret;
    for (std::size_t i = 0; i < 32; ++i) secret.mutable_span()[i] = static_cast<std::uint8_t>(first + i);
    return secret;
}

struct Session {
    GameStreamControlAuth auth;
    ControlMacKey key = derive_control_mac_key(secret_from(1));
    AcceptingHandler handler;
    GameStreamInputOrderingTracker ordering;
    GameStreamQualityContext quality{1920, 1080, 3, true};

    Session() {
        if (!auth.register_key(7, secret_from(1)) || !auth.register_key(9, secret_from(2))) __builtin_trap();
    }

    void handle(std::span<const std::uint8_t> plaintext) {
        const auto message = parse_game_stream_control_message(plaintext);
        if (!message) return;
        GuardedControlSink sink(handler, 7);
        const auto ordered = prepare_ordered_packet(ordering, *message);
        if (ordered.stale()) return;
        const auto& apply = std::get<OrderedControlPacket::Apply>(ordered.outcome);
        if (dispatch_game_stream_control(apply.message, quality, sink)) {
            commit_ordering(ordering, message->sequence, apply.targets);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    Session session;
    (void)session.auth.verify(bytes);
    session.handle(bytes);

    // Chunks: a 2-byte length (reduced to at most 8200), a flag byte whose bit 0 asks for a
    // commit, then the plaintext.
    std::size_t offset = 0;
    while (size - offset >= 3) {
        const std::size_t length = (bytes[offset] | (bytes[offset + 1] << 8)) % 8201;
        const bool commit = (bytes[offset + 2] & 1) != 0;
        offset += 3;
        const auto plaintext = bytes.subspan(offset, std::min(length, size - offset));
        offset += plaintext.size();

        const auto datagram = protect_with_key(plaintext, session.key);
        if (!datagram) continue;
        auto verified = session.auth.verify(*datagram);
        if (plaintext.size() < kControlHeaderSize) {
            if (verified) __builtin_trap();
            continue;
        }
        if (!verified) {
            if (verified.error().kind() != GameStreamControlAuthError::Kind::SequenceAlreadyAccepted) __builtin_trap();
            continue;
        }
        if (verified->session_id() != 7) __builtin_trap();
        const bool fresh = verified->fresh();
        if (fresh) session.handle(verified->plaintext());
        if (!commit) continue;
        std::move(*verified).commit();
        // Once committed, the same sequence is never fresh again.
        const auto again = session.auth.verify(*datagram);
        if (again && again->fresh()) __builtin_trap();
    }
    return 0;
}
