#pragma once

#include <QObject>

#include "core/app_settings.hpp"
#include "core/preference_store.hpp"
#include "core/service_urls.hpp"

namespace lumaris::app {

// Owns the current AppSettings. The record is loaded from the store when the notifier is created
// (the store is a local file), so `settings()` always holds the loaded values. Setters publish the
// new record first, then write it. Lives on the UI thread.
class SettingsNotifier final : public QObject {
    Q_OBJECT

public:
    SettingsNotifier(PreferenceStore& store, const ServiceUrlConfig& urls, QObject* parent = nullptr);

    const AppSettings& settings() const { return settings_; }

    // Each replaces its field, publishes, then saves every field; a failed save is not reported.
    void setDevicePin(const QString& pin);
    void setConnectionMode(const QString& mode);
    void setKeepScreenAwakeWhileConnected(bool enabled);
    void setClipboardSync(bool enabled);
    void setAlwaysOnEnabled(bool enabled);

    // Publishes, then writes only the changed keys; true when the store took every write.
    bool setPreferredCodec(const QString& codec);
    bool setStreamQuality(int bitrateKbps, int fps, const QString& resolution);

Q_SIGNALS:
    void settingsChanged(const lumaris::app::AppSettings& settings);

private:
    template <typename Change>
    void changeAndSave(Change change);
    void publish(AppSettings next);

    PreferenceStore& store_;
    AppSettings settings_;
};

}  // namespace lumaris::app
