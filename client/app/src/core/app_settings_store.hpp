#pragma once

#include <expected>
#include <initializer_list>

#include "core/app_settings.hpp"
#include "core/preference_store.hpp"
#include "core/service_urls.hpp"

namespace lumaris::app {

struct LoadedAppSettings {
    AppSettings settings;
    // The stored service URL was a retired address and has been replaced in `settings`.
    bool serverUrlReplaced = false;
};

// Reads every key on its own: an absent key, or one holding a value of the wrong type, gives its
// default and leaves the other keys' values alone.
LoadedAppSettings loadAppSettings(const PreferenceStore& store, const ServiceUrlConfig& urls);

// Writes every field in declaration order; an optional field that is empty is removed, and so is
// `googleClientId` while it holds the build's default. Stops at the first write that fails.
std::expected<void, PreferenceError> saveAppSettings(PreferenceStore& store, const AppSettings& settings);

// Writes the fields named by their keys, all of them even when one fails; fails when any failed.
std::expected<void, PreferenceError> saveAppSettingsFields(PreferenceStore& store, const AppSettings& settings,
                                                           std::initializer_list<QStringView> keys);

}  // namespace lumaris::app
