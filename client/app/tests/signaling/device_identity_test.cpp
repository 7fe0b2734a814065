/*
 * Checks how a host's device id, its server-canonical marker and its registration claim id are
 * created, replaced and cleared in a preference store. Each test drives the functions against an
 * in-memory store and then reads the same keys back. Two fault sets on the store, failing writes
 * and lost writes, lead to different errors, so the tests can tell a refused write from one that
 * is missing when it is verified.
 */
#include "signaling/device_identity.hpp"

#include <gtest/gtest.h>

#include "memory_preference_store.hpp"
#include "qt_printers.hpp"
#include "signaling/signaling_uuid.hpp"

namespace lumaris::app {
namespace {

const QString kDeviceId = QStringLiteral("device_id");
const QString kCanonical = QStringLiteral("device_id_is_server_canonical");
const QString kClaim = QStringLiteral("registration_claim_id");
const QString kUuid = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");

TEST(DeviceIdentity, ADeviceIdIsCreatedOnceAndKept) {
    testing::MemoryPreferenceStore store;
    const StoredDeviceId created = readOrCreateDeviceId(store);
    EXPECT_TRUE(created.created);
    EXPECT_TRUE(matchesUuidWirePattern(created.id));
    const StoredDeviceId kept = readOrCreateDeviceId(store);
    EXPECT_EQ(kept.id, created.id);
    EXPECT_FALSE(kept.created);
    // A stored value that is not text does not count as an id, so the number 42 leads to a new one
    // being created.
    store.setValue(kDeviceId, 42);
    EXPECT_TRUE(readOrCreateDeviceId(store).created);
}

TEST(DeviceIdentity, TheClaimIdIsAUuidStoredAndReadBack) {
    testing::MemoryPreferenceStore store;
    store.setValue(kClaim, QStringLiteral("not-a-uuid"));
    EXPECT_EQ(settleRegistrationClaimId(store, kUuid), kUuid);
    EXPECT_EQ(store.value(kClaim), QVariant(kUuid));

    // Neither the stored value nor the offered id has the UUID form here, so a third value is
    // drawn. The later call shows that a valid stored claim wins over a valid offered one.
    store.setValue(kClaim, QString());
    const auto drawn = settleRegistrationClaimId(store, QStringLiteral("server-assigned-id"));
    ASSERT_TRUE(drawn.has_value());
    EXPECT_TRUE(matchesUuidWirePattern(*drawn));
    EXPECT_EQ(settleRegistrationClaimId(store, kUuid), *drawn);

    // The claim has to go first, because a valid stored one would be returned as above and the
    // failing write would not be reached.
    store.remove(kClaim);
    store.failingWrites.insert(kClaim);
    EXPECT_EQ(settleRegistrationClaimId(store, kUuid).error().message,
              QStringLiteral("Failed to persist the host registration claim"));
    store.failingWrites.clear();
    store.lostWrites.insert(kClaim);
    EXPECT_EQ(settleRegistrationClaimId(store, kUuid).error().message,
              QStringLiteral("Host registration claim verification failed"));
}

TEST(DeviceIdentity, ACanonicalIdIsTrustedOnlyOnceItIsDurable) {
    struct Case {
        QSet<QString> failing;
        QSet<QString> lost;
        QString error;
    };
    const Case cases[] = {
        {{}, {}, {}},
        {{kCanonical}, {}, "Failed to invalidate the canonical host UID marker"},
        {{kDeviceId}, {}, "Failed to persist the canonical host UID"},
        {{}, {kDeviceId}, "Canonical host UID verification failed after persistence"},
        {{}, {kCanonical}, "Canonical host UID verification failed after persistence"},
    };
    for (const Case& c : cases) {
        testing::MemoryPreferenceStore store;
        store.setValue(kDeviceId, QStringLiteral("old"));
        store.setValue(kCanonical, false);
        // The faults are set after the starting values "old" and false, so they affect only the
        // writes made by the call under test.
        store.failingWrites = c.failing;
        store.lostWrites = c.lost;
        const auto persisted = persistCanonicalDeviceId(store, QStringLiteral("canonical"));
        store.failingWrites.clear();
        store.reload();
        if (c.error.isEmpty()) {
            EXPECT_TRUE(persisted.has_value());
            EXPECT_EQ(store.value(kDeviceId), QVariant(QStringLiteral("canonical")));
            EXPECT_TRUE(readDeviceIdIsServerCanonical(store));
        } else {
            ASSERT_FALSE(persisted.has_value()) << c.error.toStdString();
            EXPECT_EQ(persisted.error().message, c.error);
            // Either half alone is acceptable after an error: the new id without the marker, or
            // the old id. Only the new id together with a true marker would present an unconfirmed
            // write as durable.
            EXPECT_FALSE(readDeviceIdIsServerCanonical(store) && store.value(kDeviceId) == QVariant("canonical"))
                << c.error.toStdString();
        }
    }
    testing::MemoryPreferenceStore store;
    // Text made only of spaces counts as empty.
    EXPECT_EQ(persistCanonicalDeviceId(store, QStringLiteral("  ")).error().message,
              QStringLiteral("deviceId: must not be empty"));
}

TEST(DeviceIdentity, AConflictingIdentityIsCleared) {
    testing::MemoryPreferenceStore store;
    store.setValue(kDeviceId, QStringLiteral("theirs"));
    store.setValue(kCanonical, true);
    EXPECT_TRUE(clearConflictingCanonicalDeviceIdentity(store).has_value());
    EXPECT_FALSE(store.value(kDeviceId));
    EXPECT_FALSE(readDeviceIdIsServerCanonical(store));

    store.setValue(kDeviceId, QStringLiteral("theirs"));
    store.lostWrites.insert(kDeviceId);
    EXPECT_EQ(clearConflictingCanonicalDeviceIdentity(store).error().message,
              QStringLiteral("Conflicting host UID remained after durable clear"));
    // The key is now in both fault sets, and the removal error is the one returned, so a failed
    // removal is reported ahead of the check that the id is gone.
    store.failingWrites.insert(kDeviceId);
    EXPECT_EQ(clearConflictingCanonicalDeviceIdentity(store).error().message,
              QStringLiteral("Failed to remove the conflicting host UID"));
}

}  // namespace
}  // namespace lumaris::app
