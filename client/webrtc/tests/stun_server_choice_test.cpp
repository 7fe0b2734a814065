/*
 * Lets several STUN servers compete and checks which one is chosen, against a local coturn and
 * scripted servers that stay silent or answer late. firstAnsweringStunServer is called directly
 * and returns the choice. StunServerChoice works on a thread of its own and reports through a
 * callback, which ReportedOutcome carries back to the test's thread. The tests also check that a
 * probe ends at its time limit or when its choice is destroyed.
 */
#include "stun_server_choice.hpp"

#include "event_wait.hpp"
#include "stun_test_servers.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace lumaris::webrtc {
namespace {

using testing::CoturnStunServer;
using testing::ScriptedStunServer;

// Starts a coturn server for each test. A skip in SetUp also skips the test's body, so coturn_ is
// not null wherever `coturn` is called.
class StunServerChoiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        coturn_ = CoturnStunServer::start();
        if (!coturn_) GTEST_SKIP() << "coturn's turnserver is not installed or does not answer";
    }

    StunServer coturn() const { return {"127.0.0.1", coturn_->port()}; }
    static StunServer at(const ScriptedStunServer& server) { return {"127.0.0.1", server.port()}; }

    std::unique_ptr<CoturnStunServer> coturn_;
};

// What a choice's thread handed over, read on the test's thread.
class ReportedOutcome {
public:
    // The callback keeps a pointer to this object, so the outcome must outlive the choice. The
    // tests declare it first, which destroys it last.
    StunServerChoice::Ended ended() {
        return [this](const std::optional<StunServer>& server) {
            // The server is stored before the atomic flag is set. A thread that sees the flag may
            // therefore read the server without a lock.
            server_ = server;
            reported_ = true;
        };
    }
    bool reported() const { return reported_; }
    // Read once `reported`.
    const std::optional<StunServer>& server() const { return server_; }

private:
    std::optional<StunServer> server_;
    std::atomic<bool> reported_{false};
};

TEST_F(StunServerChoiceTest, TheServerThatAnswersFirstIsChosenWhateverItsPlace) {
    const StunProbePolicy policy;
    ScriptedStunServer silent;
    ScriptedStunServer slow("198.51.100.7", std::chrono::milliseconds(200));
    ScriptedStunServer alsoSlow("198.51.100.8", std::chrono::milliseconds(200));
    const StunServer refusing{"127.0.0.1", testing::refusingUdpPort()};
    // The .invalid domain is reserved and does not resolve, so this entry stands for a failed name
    // lookup.
    const StunServer unresolvable{"stun.invalid", 3478};

    // When nothing is chosen, value_or supplies a default server, so the port comparison fails
    // instead of reading an empty optional.
    EXPECT_EQ(firstAnsweringStunServer({at(silent), coturn()}, policy, nullptr).value_or(StunServer{}).port,
              coturn().port);
    EXPECT_EQ(firstAnsweringStunServer({at(slow), coturn()}, policy, nullptr).value_or(StunServer{}).port,
              coturn().port)
        << "all servers are asked at once";
    EXPECT_EQ(firstAnsweringStunServer({at(silent), at(alsoSlow)}, policy, nullptr).value_or(StunServer{}).port,
              alsoSlow.port())
        << "one that answers within the limit is waited for";

    // The first two entries fail in different ways, and neither may keep the third from being
    // chosen.
    const auto named =
        firstAnsweringStunServer({refusing, unresolvable, {"localhost", coturn().port}}, policy, nullptr);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->host, "127.0.0.1") << "the choice names the address that answered";
    EXPECT_EQ(named->port, coturn().port);

    EXPECT_FALSE(firstAnsweringStunServer({at(silent), refusing}, policy, nullptr));
}

TEST_F(StunServerChoiceTest, ServersThatOweAnAnswerAtTheLimitAreNotWaitedFor) {
    ScriptedStunServer silent;
    ScriptedStunServer alsoSilent;
    // With a first wait of ten minutes no server is asked a second time, and the limit of 100 ms
    // ends the probe.
    const StunProbePolicy bounded{.firstWait = std::chrono::minutes(10), .limit = std::chrono::milliseconds(100)};
    ReportedOutcome outcome;
    StunServerChoice choice({at(silent), at(alsoSilent)}, bounded, outcome.ended());
    // Far inside the probe's own patience: only the limit can end it.
    ASSERT_TRUE(testing::waitUntil([&] { return outcome.reported(); }));
    EXPECT_FALSE(outcome.server());
    // The servers may count a request after the outcome was reported, so the counts are waited
    // for.
    EXPECT_TRUE(testing::waitUntil([&] { return silent.requests() == 1 && alsoSilent.requests() == 1; }));
}

TEST_F(StunServerChoiceTest, DroppingAChoiceEndsItsProbeAtOnce) {
    ScriptedStunServer silent;
    ScriptedStunServer alsoSilent;
    // Both the wait and the limit are ten minutes, so within the test's time only destroying the
    // choice can end the probe.
    const StunProbePolicy patient{
        .firstWait = std::chrono::minutes(10), .transmissions = 3, .limit = std::chrono::minutes(10)};
    ReportedOutcome outcome;
    {
        StunServerChoice choice({at(silent), at(alsoSilent)}, patient, outcome.ended());
        // Destruction has to interrupt a probe in progress, so the scope is left once both
        // requests have arrived.
        ASSERT_TRUE(testing::waitUntil([&] { return silent.requests() == 1 && alsoSilent.requests() == 1; }));
    }
    // Checked without waiting: the callback must have run by the time the destructor returns.
    ASSERT_TRUE(outcome.reported()) << "the choice's thread outlived it";
    EXPECT_FALSE(outcome.server());
}

}  // namespace
}  // namespace lumaris::webrtc
