#include "peer_connection_factory.hpp"

#include "gst_runtime.hpp"
#include "stun_server_memory.hpp"

#include <QThreadPool>

namespace lumaris::webrtc {

PeerConnectionFactory::PeerConnectionFactory(EngineOptions options)
    : options_(options),
      workers_(std::make_shared<QThreadPool>()),
      stunServers_(std::make_unique<StunServerMemory>(options.stunProbe)) {
    ensureGstreamer();
    workers_->start([] { warmUpDtls(); });
}

PeerConnectionFactory::~PeerConnectionFactory() {
    workers_->waitForDone();
}

std::expected<std::unique_ptr<PeerConnection>, Error> PeerConnectionFactory::createPeerConnection(
    const PeerConnectionConfiguration& configuration) {
    auto settings = resolveIceSettings(configuration);
    if (!settings) return std::unexpected(settings.error());
    // The connection keeps the pool alive: a connection closed after the factory is gone is
    // still taken down off its thread.
    std::unique_ptr<PeerConnection> connection(
        new PeerConnection([workers = workers_](std::function<void()> work) { workers->start(std::move(work)); }));
    if (auto started = connection->start(*settings, options_, *stunServers_); !started) {
        return std::unexpected(started.error());
    }
    return connection;
}

void PeerConnectionFactory::prepareStunServers(const PeerConnectionConfiguration& configuration) {
    const auto settings = resolveIceSettings(configuration);
    // A single server is given to the ICE agent as it is: there is nothing to choose.
    if (settings && settings->stunServers.size() > 1) stunServers_->ask(settings->stunServers);
}

}  // namespace lumaris::webrtc
