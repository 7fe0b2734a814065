/*
 * Moves settings between an AppSettings and a preference store by way of one table that pairs each
 * key with a member pointer. Loading starts from the defaults and lets each row overwrite its own
 * field; the service URL is then read again and normalised. Saving walks the same table, in full
 * or for chosen keys, and visits each row's variant to pick the overload for the field's type. A
 * field missing from the table would be neither loaded nor saved.
 */
#include "core/app_settings_store.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <variant>

namespace lumaris::app {
namespace {

template <typename T>
using Member = T AppSettings::*;

struct StoredField {
    const char16_t* key;
    std::variant<Member<QString>, Member<int>, Member<bool>, Member<std::optional<QString>>> member;
};

// Row order is write order, so it decides which fields are already stored when a full save stops
// at a failure. Keep the array size equal to the number of rows: with fewer rows the code still
// compiles, but the remaining entries have a null key and member pointer.
const std::array<StoredField, 19> kStoredFields{{
    {u"serverUrl", &AppSettings::serverUrl},
    {u"videoQuality", &AppSettings::videoQuality},
    {u"bitrate", &AppSettings::bitrate},
    {u"useHardwareEncoding", &AppSettings::useHardwareEncoding},
    {u"mouseAcceleration", &AppSettings::mouseAcceleration},
    {u"clipboardSync", &AppSettings::clipboardSync},
    {u"keepScreenAwakeWhileConnected", &AppSettings::keepScreenAwakeWhileConnected},
    {u"devicePin", &AppSettings::devicePin},
    {u"alwaysOnEnabled", &AppSettings::alwaysOnEnabled},
    {u"startInTrayOnLogin", &AppSettings::startInTrayOnLogin},
    {u"autoLogin", &AppSettings::autoLogin},
    {u"streamResolution", &AppSettings::streamResolution},
    {u"streamFps", &AppSettings::streamFps},
    {u"preferredCodec", &AppSettings::preferredCodec},
    {u"gameStreamEnabled", &AppSettings::gameStreamEnabled},
    {u"gameStreamServerName", &AppSettings::gameStreamServerName},
    {u"connectionMode", &AppSettings::connectionMode},
    {u"googleClientId", &AppSettings::googleClientId},
    {u"authorizationHost", &AppSettings::authorizationHost},
}};

void loadField(const PreferenceStore& store, const QString& key, AppSettings& settings, Member<QString> member) {
    // The outer test is for a read that succeeded, the inner one for a value being present; if
    // either fails, the field keeps its default.
    if (auto stored = readString(store, key); stored && *stored) settings.*member = **stored;
}

void loadField(const PreferenceStore& store, const QString& key, AppSettings& settings,
               Member<std::optional<QString>> member) {
    if (auto stored = readString(store, key); stored && *stored) settings.*member = **stored;
}

void loadField(const PreferenceStore& store, const QString& key, AppSettings& settings, Member<int> member) {
    auto stored = readInt(store, key);
    if (!stored || !*stored) return;
    const qint64 value = **stored;
    // A number beyond int is ignored, not cut down: a stored bitrate of 3000000000 leaves 10000 in
    // place.
    if (value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max()) {
        settings.*member = static_cast<int>(value);
    }
}

void loadField(const PreferenceStore& store, const QString& key, AppSettings& settings, Member<bool> member) {
    if (auto stored = readBool(store, key); stored && *stored) settings.*member = **stored;
}

std::expected<void, PreferenceError> saveField(PreferenceStore& store, const QString& key, const QString& value) {
    return writePreference(store, key, value);
}

std::expected<void, PreferenceError> saveField(PreferenceStore& store, const QString& key, int value) {
    return writePreference(store, key, value);
}

std::expected<void, PreferenceError> saveField(PreferenceStore& store, const QString& key, bool value) {
    return writePreference(store, key, value);
}

std::expected<void, PreferenceError> saveField(PreferenceStore& store, const QString& key,
                                               const std::optional<QString>& value) {
    // Writing nothing would leave the earlier value in the store, and a PIN the user cleared would
    // return on the next load.
    if (!value) return removePreference(store, key);
    return writePreference(store, key, *value);
}

// Kept out of the user's file while it holds the build's default, so that the default of a later
// build still reaches a user who never chose another value.
bool isStoredOnlyWhenChanged(const QString& key) {
    return key == u"googleClientId" || key == u"authorizationHost";
}

std::expected<void, PreferenceError> saveStoredField(PreferenceStore& store, const StoredField& field,
                                                     const AppSettings& settings) {
    const QString key = QString::fromUtf16(field.key);
    return std::visit(
        [&](auto member) {
            // The comparison is with a fresh AppSettings, which holds this build's values; going
            // back to the default removes an older stored choice.
            if (isStoredOnlyWhenChanged(key) && settings.*member == AppSettings{}.*member) {
                return removePreference(store, key);
            }
            return saveField(store, key, settings.*member);
        },
        field.member);
}

}  // namespace

LoadedAppSettings loadAppSettings(const PreferenceStore& store, const ServiceUrlConfig& urls) {
    LoadedAppSettings loaded{.settings = AppSettings::defaults(urls.defaultBaseUrl)};
    for (const StoredField& field : kStoredFields) {
        const QString key = QString::fromUtf16(field.key);
        std::visit([&](auto member) { loadField(store, key, loaded.settings, member); }, field.member);
    }
    // Read anew because the loop leaves no trace of whether serverUrl came from the store or from
    // the default.
    const auto storedUrl = readString(store, QStringLiteral("serverUrl"));
    const std::optional<QString> stored = storedUrl ? *storedUrl : std::nullopt;
    const std::optional<QString> normalized = normalizeStoredServerUrl(stored, urls);
    loaded.settings.serverUrl = normalized.value_or(urls.defaultBaseUrl);
    // Falling back to the default because normalisation gave nothing does not count as a
    // replacement; the flag needs a stored URL and a different normalised one.
    loaded.serverUrlReplaced = normalized && stored && *normalized != *stored;
    return loaded;
}

std::expected<void, PreferenceError> saveAppSettings(PreferenceStore& store, const AppSettings& settings) {
    for (const StoredField& field : kStoredFields) {
        if (auto saved = saveStoredField(store, field, settings); !saved) return saved;
    }
    return {};
}

std::expected<void, PreferenceError> saveAppSettingsFields(PreferenceStore& store, const AppSettings& settings,
                                                           std::initializer_list<QStringView> keys) {
    std::expected<void, PreferenceError> result;
    for (const StoredField& field : kStoredFields) {
        // A key that matches no row is passed over without an error.
        if (std::find(keys.begin(), keys.end(), QStringView(field.key)) == keys.end()) continue;
        // A later success does not clear an earlier failure; with several failures the last one is
        // returned.
        if (auto saved = saveStoredField(store, field, settings); !saved) result = saved;
    }
    return result;
}

}  // namespace lumaris::app
