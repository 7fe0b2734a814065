/*
 * Keeps the current settings in memory, announces each change and writes it to the store. A setter
 * edits a copy of the record and hands it to publish, which replaces settings_ and emits the
 * signal; the save then reads settings_. A failed save therefore leaves the new value in effect
 * for this run.
 */
#include "core/settings_notifier.hpp"

#include "core/app_settings_store.hpp"

namespace lumaris::app {

SettingsNotifier::SettingsNotifier(PreferenceStore& store, const ServiceUrlConfig& urls, QObject* parent)
    : QObject(parent), store_(store) {
    LoadedAppSettings loaded = loadAppSettings(store_, urls);
    // Only the serverUrl key is written back. This has to precede the move below, which takes the
    // contents of loaded.settings.
    if (loaded.serverUrlReplaced) (void)saveAppSettingsFields(store_, loaded.settings, {u"serverUrl"});
    settings_ = std::move(loaded.settings);
}

void SettingsNotifier::setDevicePin(const QString& pin) {
    changeAndSave([&](AppSettings& next) { next.devicePin = pin; });
}

void SettingsNotifier::setConnectionMode(const QString& mode) {
    changeAndSave([&](AppSettings& next) { next.connectionMode = mode; });
}

void SettingsNotifier::setKeepScreenAwakeWhileConnected(bool enabled) {
    changeAndSave([&](AppSettings& next) { next.keepScreenAwakeWhileConnected = enabled; });
}

void SettingsNotifier::setClipboardSync(bool enabled) {
    changeAndSave([&](AppSettings& next) { next.clipboardSync = enabled; });
}

void SettingsNotifier::setAlwaysOnEnabled(bool enabled) {
    changeAndSave([&](AppSettings& next) { next.alwaysOnEnabled = enabled; });
}

bool SettingsNotifier::setPreferredCodec(const QString& codec) {
    AppSettings next = settings_;
    next.preferredCodec = codec;
    publish(std::move(next));
    return saveAppSettingsFields(store_, settings_, {u"preferredCodec"}).has_value();
}

bool SettingsNotifier::setStreamQuality(int bitrateKbps, int fps, const QString& resolution) {
    AppSettings next = settings_;
    next.bitrate = bitrateKbps;
    next.streamFps = fps;
    next.streamResolution = resolution;
    // All three values go out in one signal, so listeners never see a new bitrate with an old
    // resolution.
    publish(std::move(next));
    return saveAppSettingsFields(store_, settings_, {u"streamResolution", u"bitrate", u"streamFps"}).has_value();
}

template <typename Change>
void SettingsNotifier::changeAndSave(Change change) {
    // Old and new values are not compared, so setting the same value again still emits and saves.
    AppSettings next = settings_;
    change(next);
    publish(std::move(next));
    (void)saveAppSettings(store_, settings_);
}

void SettingsNotifier::publish(AppSettings next) {
    // Replaced before the signal, because directly connected slots run inside the emit and may
    // read settings().
    settings_ = std::move(next);
    Q_EMIT settingsChanged(settings_);
}

}  // namespace lumaris::app
