#pragma once

#include <QString>

#include <expected>

#include "core/preference_store.hpp"
#include "signaling/signaling_error.hpp"

namespace lumaris::app {

// The identity of this installation in the preference store: "device_id" (the account-level id
// of the machine), "device_id_is_server_canonical" (true only once the service's canonical id has
// been written and read back) and "registration_claim_id" (sent with every host registration).
// Writes are checked by reading them back after a reload of the store.

struct StoredDeviceId {
    QString id;
    bool created = false;  // drawn now, as none was stored
};

// The stored device id; when none (or an empty one) is stored, a new UUID version 4 is stored
// first. A write that fails is logged and the new id is used all the same.
StoredDeviceId readOrCreateDeviceId(PreferenceStore& store);

bool readDeviceIdIsServerCanonical(const PreferenceStore& store);

// The stored claim id when it is a UUID; otherwise the device id when that is one, else a new
// UUID version 4, stored and verified after a reload.
std::expected<QString, SignalingError> settleRegistrationClaimId(PreferenceStore& store, const QString& deviceId);

// Makes `deviceId` the stored, canonical device id: the marker is cleared first and set last, so
// that an interrupted write never leaves a trusted half-written id. Nothing is written when the
// store already holds it as canonical.
std::expected<void, SignalingError> persistCanonicalDeviceId(PreferenceStore& store, const QString& deviceId);

// Forgets a canonical id that belongs to another account: the marker first, then the id.
std::expected<void, SignalingError> clearConflictingCanonicalDeviceIdentity(PreferenceStore& store);

}  // namespace lumaris::app
