#pragma once

#include <cstdint>
#include <memory>

#include "gamestream_session_id.hpp"
#include "secret_bytes.hpp"

namespace lumaris::service {

// Proof that its holder owns one active session. Shared between the launch result, the
// runtime's session record and the control actor; never leaves the process.
struct GameStreamSessionCapability {
    SecretBytes<32> secret;
    GameStreamSessionId session_id = 0;
};

// The media keys of one launched session.
struct SessionSecrets {
    SecretBytes<16> video_key;
    SecretBytes<16> audio_key;
    SecretBytes<16> iv;

    // The video key followed by the IV: both ends derive the control MAC key from it.
    SecretBytes<32> control_secret() const;
};

enum class GameStreamUdpChannel : std::uint8_t { Video = 0, Audio = 1, Control = 2 };

enum class GameStreamUdpPeerBinding { NewlyBound, Unchanged, Rebound };

}  // namespace lumaris::service
