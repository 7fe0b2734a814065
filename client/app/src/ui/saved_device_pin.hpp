#pragma once

#include <QString>

#include <optional>

#include "core/preference_store.hpp"

namespace lumaris::app {

// The PIN remembered for a device ("saved_pin_" and its id), shared by the home and devices
// screens. Saving an empty PIN forgets it.
std::optional<QString> loadSavedPin(const PreferenceStore& store, const QString& deviceId);
void saveDevicePin(PreferenceStore& store, const QString& deviceId, const QString& pin);
void forgetDevicePin(PreferenceStore& store, const QString& deviceId);

}  // namespace lumaris::app
