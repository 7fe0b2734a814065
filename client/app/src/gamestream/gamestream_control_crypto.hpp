#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <array>
#include <cstdint>
#include <optional>

#include "gamestream/gamestream_secrets.hpp"
#include "gamestream/gamestream_session_keys.hpp"

// A control datagram, either direction: the plaintext (u8 message type, u32 little-endian
// sequence, payload) followed by a 16-byte tag, the first half of HMAC-SHA-256 over the whole
// plaintext under the session's control MAC key.
namespace lumaris::app {

using GameStreamControlMacKey = SecretBytes<32>;
using GameStreamControlTag = std::array<std::uint8_t, 16>;

inline constexpr qsizetype kGameStreamControlTagBytes = 16;

// SHA-256 over the label the host uses too, the session key and the IV of the launch.
GameStreamControlMacKey gameStreamControlMacKey(const GameStreamKey& sessionKey, const GameStreamKey& iv);

GameStreamControlTag gameStreamControlMac(const GameStreamControlMacKey& key, QByteArrayView data);

// The plaintext followed by its tag.
QByteArray authenticateGameStreamControlPacket(const GameStreamControlMacKey& key, QByteArrayView plaintext);

// The plaintext of a datagram longer than a tag whose tag matches, compared in constant time.
std::optional<QByteArray> verifyGameStreamControlPacket(const GameStreamControlMacKey& key, QByteArrayView datagram);

}  // namespace lumaris::app
