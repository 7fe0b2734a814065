/*
 * Checks the ledger of keys pressed on the remote side, which tells the caller which scan codes to
 * release before the next key event. Callers ask releasesBeforeKey first and then record the
 * event; drain hands back all that may still be down. The modifier state counts as unknown at the
 * start and after a drain, and while it is unknown every modifier is released.
 */
#include <gtest/gtest.h>

#include "core/remote_input_key_ledger.hpp"
#include "json_object.hpp"

namespace lumaris::app {
namespace {

using Codes = std::vector<int>;

constexpr int kLeftShift = 0x2A;
constexpr int kRightCtrl = 0xE01D;
constexpr int kLetterA = 0x1E;
// In ascending order, as the ledger returns them; the vectors are compared element by element, so
// the order counts.
const Codes kEveryModifier{0x1D, 0x2A, 0x36, 0x38, 0xE01D, 0xE038, 0xE05B, 0xE05C};

// Returns an optional so that a parsed map and "no map at all" fit the same parameter. The two
// differ: a map without shift releases shift, while no map releases nothing.
std::optional<QJsonObject> modifiers(const char* json) {
    return testing::jsonObject(json);
}

TEST(RemoteInputKeyLedger, TheFirstEventReleasesEveryModifierOnce) {
    RemoteInputKeyLedger withoutMap;
    EXPECT_EQ(withoutMap.releasesBeforeKey(std::nullopt, true, kLetterA), kEveryModifier);
    EXPECT_EQ(withoutMap.releasesBeforeKey(std::nullopt, true, kLetterA), Codes{});

    RemoteInputKeyLedger withMap;
    // The map says shift is held, yet shift is released too: the first event does not consult the
    // map.
    EXPECT_EQ(withMap.releasesBeforeKey(modifiers(R"({"shift":true})"), true, kLetterA), kEveryModifier);
    EXPECT_FALSE(withMap.modifiersUncertain());
}

TEST(RemoteInputKeyLedger, PressedModifiersThatTheViewerNoLongerHoldsAreReleased) {
    struct Case {
        const char* name;
        std::optional<QJsonObject> modifiers;
        bool pressed;
        int scanCode;
        Codes releases;
    };
    // Only a JSON true counts as held. When the event is shift itself, its release needs no extra
    // one, but a press while shift is reported up first releases the stale press.
    const Case cases[] = {
        {"shift reported up", modifiers(R"({"shift":false})"), true, kLetterA, {kLeftShift}},
        {"shift absent from the map", modifiers(R"({"ctrl":true})"), true, kLetterA, {kLeftShift}},
        {"shift not a JSON true", modifiers(R"({"shift":"true"})"), true, kLetterA, {kLeftShift}},
        {"shift held", modifiers(R"({"shift":true})"), true, kLetterA, {}},
        {"no map", std::nullopt, true, kLetterA, {}},
        {"release of shift itself", modifiers(R"({"shift":false})"), false, kLeftShift, {}},
        {"press of shift itself", modifiers(R"({"shift":false})"), true, kLeftShift, {kLeftShift}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteInputKeyLedger ledger;
        // Uses up the one-time release of every modifier; without this call each case would return
        // kEveryModifier.
        ledger.releasesBeforeKey(std::nullopt, true, kLetterA);
        ledger.record(kLeftShift, true);
        EXPECT_EQ(ledger.releasesBeforeKey(c.modifiers, c.pressed, c.scanCode), c.releases);
    }
}

TEST(RemoteInputKeyLedger, AReleasedModifierIsForgottenAndDrainListsEverything) {
    RemoteInputKeyLedger ledger;
    ledger.releasesBeforeKey(std::nullopt, true, kLetterA);
    ledger.record(kRightCtrl, true);
    ledger.record(kLetterA, true);
    // Scan codes of zero or below are not recorded, so neither 0 nor -3 appears in the drained
    // list.
    ledger.record(0, true);
    ledger.record(-3, true);
    EXPECT_EQ(ledger.releasesBeforeKey(modifiers(R"({"ctrl":false})"), true, kLetterA), Codes{kRightCtrl});
    EXPECT_EQ(ledger.releasesBeforeKey(modifiers(R"({"ctrl":false})"), true, kLetterA), Codes{})
        << "a key released once is not released again";

    // The letter goes in by value, 0x1E between 0x1D and 0x2A. Right Ctrl appears just once, as
    // one of the modifiers that drain always lists.
    Codes drained = kEveryModifier;
    drained.insert(drained.begin() + 1, kLetterA);
    EXPECT_EQ(ledger.drain(), drained);
    EXPECT_TRUE(ledger.modifiersUncertain());
    EXPECT_EQ(ledger.drain(), kEveryModifier) << "an empty ledger still releases the modifiers";
}

}  // namespace
}  // namespace lumaris::app
