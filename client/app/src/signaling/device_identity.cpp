/*
 * Keeps the device id, its canonical marker and the registration claim id in the preference store,
 * which is the only state these functions share. The marker works as a commit flag for the device
 * id: it is cleared before the id changes and set after it. Canonical ids and claims count as
 * stored only after a reload and comparison, whereas a newly drawn device id is returned even if
 * its write failed.
 */
#include "signaling/device_identity.hpp"

#include "signaling/signaling_log.hpp"
#include "signaling/signaling_uuid.hpp"

namespace lumaris::app {
namespace {

const QString kDeviceIdKey = QStringLiteral("device_id");
const QString kCanonicalKey = QStringLiteral("device_id_is_server_canonical");
const QString kClaimKey = QStringLiteral("registration_claim_id");

// A value of another type counts as absent.
QString storedText(const PreferenceStore& store, const QString& key) {
    // The first value_or drops a read error and the second fills in for a missing key, so callers
    // see both as an empty string.
    return readString(store, key).value_or(std::nullopt).value_or(QString());
}

std::expected<void, SignalingError> failWith(const char* text) {
    return std::unexpected(SignalingError::state(QString::fromLatin1(text)));
}

std::expected<void, SignalingError> writeCanonicalIdentity(PreferenceStore& store, const QString& deviceId) {
    // Refused before the marker is touched, so a blank id leaves the stored identity as it was.
    if (deviceId.trimmed().isEmpty()) return std::unexpected(SignalingError::argument("deviceId", "must not be empty"));
    // If a later write fails, the marker stays false and the id beside it is not taken as
    // canonical.
    if (!store.setValue(kCanonicalKey, false)) return failWith("Failed to invalidate the canonical host UID marker");
    if (!store.setValue(kDeviceIdKey, deviceId)) return failWith("Failed to persist the canonical host UID");
    if (!store.setValue(kCanonicalKey, true)) return failWith("Failed to commit the canonical host UID marker");
    if (store.reload() && storedText(store, kDeviceIdKey) == deviceId && readDeviceIdIsServerCanonical(store)) {
        return {};
    }
    // The marker may already be true here although the check failed, so it is cleared again and
    // that is verified too. The two error texts tell whether this worked.
    const bool invalidated = store.setValue(kCanonicalKey, false) && store.reload();
    if (!invalidated || readDeviceIdIsServerCanonical(store)) {
        return failWith("Canonical host UID verification failed and its marker could not be invalidated");
    }
    return failWith("Canonical host UID verification failed after persistence");
}

}  // namespace

StoredDeviceId readOrCreateDeviceId(PreferenceStore& store) {
    const QString stored = storedText(store, kDeviceIdKey);
    if (!stored.isEmpty()) return {stored, false};
    const QString created = newUuidV4();
    if (!store.setValue(kDeviceIdKey, created)) {
        qCWarning(signalingServiceLog) << "Failed to store the new device ID; it holds for this run only";
    }
    return {created, true};
}

bool readDeviceIdIsServerCanonical(const PreferenceStore& store) {
    return readBool(store, kCanonicalKey).value_or(std::nullopt).value_or(false);
}

std::expected<QString, SignalingError> settleRegistrationClaimId(PreferenceStore& store, const QString& deviceId) {
    const QString stored = storedText(store, kClaimKey);
    // A valid stored claim is kept even when the device id has changed since, so the claim stays
    // the same across registrations.
    if (matchesUuidWirePattern(stored)) return stored;
    const QString claim = matchesUuidWirePattern(deviceId) ? deviceId : newUuidV4();
    if (!store.setValue(kClaimKey, claim)) {
        return std::unexpected(SignalingError::state(QStringLiteral("Failed to persist the host registration claim")));
    }
    // Unlike a new device id, a claim that cannot be read back is an error and is not handed out.
    if (!store.reload() || storedText(store, kClaimKey) != claim) {
        return std::unexpected(SignalingError::state(QStringLiteral("Host registration claim verification failed")));
    }
    return claim;
}

std::expected<void, SignalingError> persistCanonicalDeviceId(PreferenceStore& store, const QString& deviceId) {
    // A failed reload counts as a mismatch and leads to the full rewrite.
    if (store.reload() && storedText(store, kDeviceIdKey) == deviceId && readDeviceIdIsServerCanonical(store)) {
        return {};
    }
    auto written = writeCanonicalIdentity(store, deviceId);
    if (written) {
        qCInfo(signalingServiceLog).noquote() << QStringLiteral("Persisted canonical device ID: ") + deviceId;
    } else {
        qCCritical(signalingServiceLog) << "Canonical device ID persistence failed";
    }
    return written;
}

std::expected<void, SignalingError> clearConflictingCanonicalDeviceIdentity(PreferenceStore& store) {
    // If the removal below fails, the old id remains but is no longer marked canonical.
    if (!store.setValue(kCanonicalKey, false)) return failWith("Failed to invalidate the conflicting host UID marker");
    if (!store.remove(kDeviceIdKey)) return failWith("Failed to remove the conflicting host UID");
    // Looks at the raw value, because storedText() would report a leftover of another type, or an
    // empty one, as absent.
    if (!store.reload() || store.value(kDeviceIdKey))
        return failWith("Conflicting host UID remained after durable clear");
    return {};
}

}  // namespace lumaris::app
