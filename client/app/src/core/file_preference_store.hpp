#pragma once

#include <QSettings>

#include <expected>
#include <memory>

#include "core/preference_store.hpp"

namespace lumaris::app {

// The preference store as a JSON file (types survive a round trip), through QSettings, which
// writes it atomically and locks it against the application's other processes. The file is
// created, and kept, with mode 0600.
class FilePreferenceStore final : public PreferenceStore {
public:
    // Opens the store at `path`, creating the file and its directory when needed. A file that
    // cannot be parsed is kept beside it as "<path>.unreadable" and the store starts empty, so
    // that the next write does not silently replace what it held.
    static std::expected<std::unique_ptr<FilePreferenceStore>, QString> open(const QString& path);

    std::optional<QVariant> value(const QString& key) const override;
    bool setValue(const QString& key, const QVariant& value) override;
    bool remove(const QString& key) override;
    bool reload() override;

private:
    explicit FilePreferenceStore(std::unique_ptr<QSettings> settings);

    bool commit();

    std::unique_ptr<QSettings> settings_;
};

}  // namespace lumaris::app
