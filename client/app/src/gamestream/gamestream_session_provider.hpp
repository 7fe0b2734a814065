#pragma once

#include <QString>

#include <functional>
#include <map>
#include <memory>

#include "gamestream/gamestream_session_media.hpp"
#include "gamestream/gamestream_session_notifier.hpp"

namespace lumaris::app {

// The family of GameStream sessions keyed by host address: the first read for an address creates
// its session, which lives until the provider ends. Lives on the UI loop.
class GameStreamSessionProvider {
public:
    // The media parts of the session for one host address.
    using MediaFactory = std::function<std::shared_ptr<GameStreamSessionMedia>(const QString& hostAddress)>;

    GameStreamSessionProvider(GameStreamSessionServices services, MediaFactory media);
    // Disposes every session.
    ~GameStreamSessionProvider();

    GameStreamSessionProvider(const GameStreamSessionProvider&) = delete;
    GameStreamSessionProvider& operator=(const GameStreamSessionProvider&) = delete;

    GameStreamSessionNotifier& notifierFor(const QString& hostAddress);

private:
    GameStreamSessionServices services_;
    MediaFactory media_;
    std::map<QString, std::unique_ptr<GameStreamSessionNotifier>> notifiers_;
};

}  // namespace lumaris::app
