/*
 * Checks that the provider returns the same session for a repeated host address and a different
 * one for another address, and that destroying the provider shuts down the media of both.
 */
#include <gtest/gtest.h>

#include "fake_clock.hpp"
#include "gamestream/gamestream_session_provider.hpp"
#include "recording_session_media.hpp"

namespace lumaris::app {
namespace {

TEST(GameStreamSessionProvider, OneSessionPerHostAddressUntilTheProviderEnds) {
    testing::FakeClock clock;
    std::map<QString, std::shared_ptr<testing::RecordingSessionMedia>> media;
    auto provider = std::make_unique<GameStreamSessionProvider>(
        GameStreamSessionServices{clock, {}, false}, [&media](const QString& hostAddress) {
            // The map shares ownership of each media double, so the recorded calls can still be
            // read after the provider has gone.
            return media[hostAddress] = std::make_shared<testing::RecordingSessionMedia>();
        });

    GameStreamSessionNotifier& first = provider->notifierFor(QStringLiteral("192.0.2.7"));
    EXPECT_EQ(&provider->notifierFor(QStringLiteral("192.0.2.7")), &first);
    GameStreamSessionNotifier& other = provider->notifierFor(QStringLiteral("192.0.2.8"));
    EXPECT_NE(&other, &first);
    EXPECT_EQ(first.hostAddress(), QStringLiteral("192.0.2.7"));
    EXPECT_EQ(media.size(), 2u);

    // The references first and other dangle after this line; only the media map may be used.
    provider.reset();
    for (const auto& [address, parts] : media) {
        EXPECT_TRUE(parts->calls.contains(QStringLiteral("terminateOnce"))) << address.toStdString();
        EXPECT_TRUE(parts->calls.contains(QStringLiteral("close"))) << address.toStdString();
    }
}

}  // namespace
}  // namespace lumaris::app
