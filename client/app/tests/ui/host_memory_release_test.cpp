/*
 * Checks that HostMemoryRelease runs its callback one kSettle after a viewer has gone, and not
 * while one is there. The tests publish host states through a fake HostingControl, move a fake
 * clock by hand and count the callback's runs. No real time passes, so the end of the delay can be
 * tested to the millisecond.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "fake_clock.hpp"
#include "ui/host_memory_release.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;

class PublishingHosting final : public HostingControl {
public:
    const HostState& hostState() const override { return state_; }
    QCoro::Task<bool> startHosting(HostMode) override { co_return true; }
    QCoro::Task<> stopHosting() override { co_return; }
    QCoro::Task<> disconnectViewer() override { co_return; }

    // The state is stored before the signal goes out, so a slot that calls hostState() sees what
    // the signal carries. Leaving out viewerId clears the previous one, which is how the tests let
    // a viewer go.
    void publish(HostStatus status, std::optional<QString> viewerId = std::nullopt) {
        state_.status = status;
        state_.connectedViewerId = std::move(viewerId);
        Q_EMIT hostStateChanged(state_);
    }

private:
    HostState state_;
};

class HostMemoryReleaseTest : public ::testing::Test {
protected:
    testing::FakeClock clock_;
    PublishingHosting hosting_;
    int releases_ = 0;
    // Declared last because its initialiser uses the three members above; it is therefore also
    // destroyed before them.
    HostMemoryRelease release_{hosting_, clock_, [this] { ++releases_; }};
};

TEST_F(HostMemoryReleaseTest, ReleasesOnceTheLastViewerHasGoneAndItsSessionSettled) {
    hosting_.publish(HostStatus::Waiting);
    hosting_.publish(HostStatus::Connecting, QStringLiteral("viewer-1"));
    hosting_.publish(HostStatus::Connected, QStringLiteral("viewer-1"));
    clock_.advance(HostMemoryRelease::kSettle * 2);
    EXPECT_EQ(releases_, 0) << "nothing is given back while a session runs";

    hosting_.publish(HostStatus::Waiting);
    clock_.advance(HostMemoryRelease::kSettle - 1ms);
    EXPECT_EQ(releases_, 0) << "the session's threads get time to end";
    clock_.advance(1ms);
    EXPECT_EQ(releases_, 1);

    hosting_.publish(HostStatus::Idle);
    clock_.advance(HostMemoryRelease::kSettle * 2);
    EXPECT_EQ(releases_, 1) << "changes without a viewer release nothing more";
}

TEST_F(HostMemoryReleaseTest, AViewerComingBeforeTheSettleEndsPutsTheReleaseOffUntilItHasGone) {
    hosting_.publish(HostStatus::Connected, QStringLiteral("viewer-1"));
    hosting_.publish(HostStatus::Waiting);
    // Stops halfway through the delay, so viewer-2 arrives while the first release is still
    // pending.
    clock_.advance(HostMemoryRelease::kSettle / 2);
    hosting_.publish(HostStatus::Connecting, QStringLiteral("viewer-2"));
    clock_.advance(HostMemoryRelease::kSettle * 2);
    EXPECT_EQ(releases_, 0);

    hosting_.publish(HostStatus::Waiting);
    clock_.advance(HostMemoryRelease::kSettle);
    EXPECT_EQ(releases_, 1);
}

}  // namespace
}  // namespace lumaris::app
