#pragma once

#include <QString>

#include <cstdint>
#include <expected>

#include "gamestream/gamestream_error.hpp"
#include "gamestream/gamestream_secrets.hpp"

namespace lumaris::app {

using GameStreamKey = SecretBytes<16>;

// The three secrets of a launched stream. The session key is the video key.
struct GameStreamSessionKeys {
    GameStreamKey sessionKey;
    GameStreamKey audioKey;
    GameStreamKey iv;

    // `sessionkey`, `audiokey` and `iv`, each standard Base64 of 16 bytes. An audio key that is
    // missing or equal to the video key is refused: one key under the audio and the video nonces
    // could repeat a nonce. No error text carries key material.
    static std::expected<GameStreamSessionKeys, GameStreamError> fromLaunchXml(const QString& xml);
};

// Standard Base64 of exactly 16 bytes; `label` names the key in the error.
std::expected<GameStreamKey, GameStreamError> decodeGameStreamKey(const QString& text, const QString& label);

}  // namespace lumaris::app
