#pragma once

#include <QUdpSocket>

#include <expected>
#include <memory>
#include <optional>

#include "core/http_exchange.hpp"
#include "gamestream/gamestream_error.hpp"

namespace lumaris::app {

// The session's three datagram sockets, each on the IPv4 wildcard address and an ephemeral
// port of its own, without address or port reuse. Sockets are deleted later, so that one may be
// closed from inside its own signal.
struct GameStreamSocketSet {
    using Socket = std::unique_ptr<QUdpSocket, DeleteLater>;

    static constexpr int kVideoReceiveBufferBytes = 8 * 1024 * 1024;
    static constexpr int kAudioReceiveBufferBytes = 1024 * 1024;

    Socket video;
    Socket audio;
    Socket control;
    // What the system granted when asked for the larger receive buffers; nothing when it failed.
    std::optional<int> videoReceiveBufferBytes;
    std::optional<int> audioReceiveBufferBytes;

    // Binds video, then audio, then control; a failed bind closes what was bound and is the error.
    static std::expected<GameStreamSocketSet, GameStreamError> bind();
    void close();
};

}  // namespace lumaris::app
