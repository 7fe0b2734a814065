/*
 * Exercises the ledger of held keys, mouse buttons and gamepad buttons, and the small gates that
 * decide whether a late reply or a remembered choice still counts. The ledger tests follow one
 * cycle: changes are recorded, a snapshot of what is down is taken for release, and a failed
 * release offers that snapshot back. What comes back depends on changes made in between, so the
 * order of the calls is what matters. The gate tests hold on to a token while a newer one is
 * issued or the gate is invalidated, then present it again.
 */
#include <gtest/gtest.h>

#include "connection/gamestream_control_gates.hpp"
#include "connection/gamestream_pressed_input_ledger.hpp"

namespace lumaris::app {
namespace {

TEST(GameStreamPressedInputLedgerTest, ReleasesEverythingHeldInOrder) {
    GameStreamPressedInputLedger ledger;
    ledger.recordKey(0x1E, true);
    ledger.recordKey(0x10, true);
    ledger.recordKey(0x30, true);
    // Released before the snapshot, so 0x30 must be missing from the held keys below.
    ledger.recordKey(0x30, false);
    ledger.recordMouseButton(3, true);
    ledger.recordMouseButton(1, true);
    ledger.recordGamepadButton(1, 4, true);
    ledger.recordGamepadButton(0, 9, true);
    ledger.recordGamepadButton(0, 2, true);

    // Taking the snapshot also empties the ledger, which the last check of this test relies on.
    const GsHeldInput held = ledger.take().held();
    EXPECT_EQ(held.keyCodes, (std::vector<int>{0x10, 0x1E}));
    EXPECT_EQ(held.mouseButtons, (std::vector<int>{1, 3}));
    // Pairs sort by gamepad first and button second: recorded as 1/4, 0/9, 0/2, they come out as
    // 0/2, 0/9, 1/4.
    EXPECT_EQ(held.gamepadButtons, (std::vector<std::pair<int, int>>{{0, 2}, {0, 9}, {1, 4}}));
    EXPECT_TRUE(ledger.pressed().empty());
}

TEST(GameStreamPressedInputLedgerTest, AFailedReleaseRestoresOnlyWhatNobodyChangedMeanwhile) {
    GameStreamPressedInputLedger ledger;
    ledger.recordKey(0x1E, true);
    ledger.recordKey(0x1F, true);
    ledger.recordMouseButton(1, true);
    const GameStreamPressedInputSnapshot inFlight = ledger.take();
    // While the release is in flight the user presses and releases one key and presses another.
    ledger.recordKey(0x1F, true);
    // Key 0x1F is up again, just as the snapshot left it, so comparing pressed states alone would
    // miss the change.
    ledger.recordKey(0x1F, false);
    ledger.recordKey(0x20, true);
    ledger.restoreIfUnchanged(inFlight);

    const GsHeldInput held = ledger.pressed().held();
    // 0x1E was untouched and is restored, 0x1F was changed and stays up, and 0x20 keeps its new
    // press.
    EXPECT_EQ(held.keyCodes, (std::vector<int>{0x1E, 0x20}));
    EXPECT_EQ(held.mouseButtons, (std::vector<int>{1}));
}

TEST(GameStreamPressedInputLedgerTest, AGamepadDisconnectReleasesItsButtonsOnly) {
    GameStreamPressedInputLedger ledger;
    ledger.recordGamepadButton(0, 1, true);
    ledger.recordGamepadButton(0, 2, false);
    ledger.recordGamepadButton(1, 1, true);
    // Reads the state without emptying it, unlike take: gamepad 1 still holds its button
    // afterwards.
    const GameStreamPressedInputSnapshot before = ledger.pressed();
    ledger.recordGamepadDisconnected(0);
    EXPECT_EQ(ledger.pressed().held().gamepadButtons, (std::vector<std::pair<int, int>>{{1, 1}}));
    // A release that fails after the disconnect does not bring the gamepad's buttons back.
    ledger.restoreIfUnchanged(before);
    EXPECT_EQ(ledger.pressed().held().gamepadButtons, (std::vector<std::pair<int, int>>{{1, 1}}));

    // Button 1 of gamepad 1 was still held here. Clearing drops the change it was recorded with
    // too, so the old snapshot cannot bring it back.
    ledger.clear();
    ledger.restoreIfUnchanged(before);
    EXPECT_TRUE(ledger.pressed().empty()) << "cleared changes match nothing";
}

TEST(GameStreamControlGatesTest, OnlyTheLatestQualityRequestCommits) {
    GameStreamQualityCommitGate gate;
    int commits = 0;
    const auto first = gate.issue();
    const auto second = gate.issue();
    // Issuing the second token has already outdated the first, so the callback is not run and the
    // count stays at 0.
    EXPECT_FALSE(gate.commitIfLatest(first, [&] { ++commits; }));
    EXPECT_TRUE(gate.commitIfLatest(second, [&] { ++commits; }));
    gate.invalidate();
    EXPECT_FALSE(gate.commitIfLatest(second, [&] { ++commits; }));
    EXPECT_EQ(commits, 1);
}

TEST(GameStreamControlGatesTest, MonitorReconnectAndIntents) {
    GameStreamMonitorReconnectGate gate;
    const auto token = gate.issue(QStringLiteral("device-1"));
    EXPECT_TRUE(gate.isCurrent(QStringLiteral("device-1"), token));
    // A token counts only together with the device it was issued for.
    EXPECT_FALSE(gate.isCurrent(QStringLiteral("device-2"), token));
    const auto newer = gate.issue(QStringLiteral("device-1"));
    EXPECT_FALSE(gate.isCurrent(QStringLiteral("device-1"), token));
    gate.invalidate();
    EXPECT_FALSE(gate.isCurrent(QStringLiteral("device-1"), newer));

    GameStreamMonitorIntentStore intents;
    intents.remember(QStringLiteral("device-1"), 2);
    // A negative monitor does not overwrite the remembered 2, and an empty device id stores
    // nothing. Asking for an unknown device gives 0.
    intents.remember(QStringLiteral("device-1"), -1);
    intents.remember(QString(), 3);
    EXPECT_EQ(intents.forDevice(QStringLiteral("device-1")), 2);
    EXPECT_EQ(intents.forDevice(QString()), 0);
    EXPECT_EQ(intents.forDevice(QStringLiteral("device-2")), 0);
}

TEST(GameStreamControlGatesTest, ANativeLaunchMustBeRelaunchedForAnotherMonitor) {
    struct Case {
        qint64 current;
        bool gameStream;
        int requested;
        const char* setting;
        bool reconnect;
    };
    // The first row needs a reconnect; each later row changes one condition and loses it: the
    // monitor is already current, the stream is not GameStream, or the setting is not Native.
    const Case cases[] = {
        {1, true, 2, "Native", true},
        {2, true, 2, "Native", false},
        {1, false, 2, "Native", false},
        {1, true, 2, "1080p", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gameStreamMonitorSwitchRequiresReconnect(c.current, c.gameStream, c.requested,
                                                           QString::fromLatin1(c.setting)),
                  c.reconnect)
            << c.current << " -> " << c.requested << " " << c.setting;
    }
    EXPECT_EQ(nativeMonitorReconnectFailureMessage(QStringLiteral("timed out")),
              "Native monitor switch failed after stream teardown. Reconnect to retry: timed out");
}

}  // namespace
}  // namespace lumaris::app
