#pragma once

#include "engine_options.hpp"
#include "media_devices.hpp"
#include "peer_connection.hpp"
#include "peer_connection_configuration.hpp"

#include <expected>
#include <memory>

class QThreadPool;

namespace lumaris::webrtc {

class StunServerMemory;

// The engine's entry point, made once by the composition root. It starts GStreamer, makes
// the DTLS certificate ahead of the first connection, remembers which STUN servers answer,
// creates peer connections on the calling thread and takes closed ones down on worker threads.
class PeerConnectionFactory {
public:
    explicit PeerConnectionFactory(EngineOptions options = {});
    // Waits until every closed connection is down.
    ~PeerConnectionFactory();
    PeerConnectionFactory(const PeerConnectionFactory&) = delete;
    PeerConnectionFactory& operator=(const PeerConnectionFactory&) = delete;

    std::expected<std::unique_ptr<PeerConnection>, Error> createPeerConnection(
        const PeerConnectionConfiguration& configuration);
    // Starts asking the configuration's STUN servers which of them answers, ahead of the first
    // connection made with it, so that this connection need not wait for the answer either.
    void prepareStunServers(const PeerConnectionConfiguration& configuration);

    MediaDevices& mediaDevices() { return mediaDevices_; }

private:
    EngineOptions options_;
    std::shared_ptr<QThreadPool> workers_;
    MediaDevices mediaDevices_;
    std::unique_ptr<StunServerMemory> stunServers_;
};

}  // namespace lumaris::webrtc
