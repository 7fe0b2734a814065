/*
 * Keeps one session notifier per host address, built on the first request and returned by
 * reference afterwards. The map owns the notifiers, so the destructor disposes each one while it
 * still exists.
 */
#include "gamestream/gamestream_session_provider.hpp"

namespace lumaris::app {

GameStreamSessionProvider::GameStreamSessionProvider(GameStreamSessionServices services, MediaFactory media)
    : services_(std::move(services)), media_(std::move(media)) {}

GameStreamSessionProvider::~GameStreamSessionProvider() {
    for (auto& [address, notifier] : notifiers_) notifier->dispose();
}

GameStreamSessionNotifier& GameStreamSessionProvider::notifierFor(const QString& hostAddress) {
    // A new address inserts an empty pointer here, and that emptiness is what triggers
    // construction; media_ runs only in that case.
    auto& notifier = notifiers_[hostAddress];
    if (!notifier) notifier = std::make_unique<GameStreamSessionNotifier>(hostAddress, services_, media_(hostAddress));
    return *notifier;
}

}  // namespace lumaris::app
