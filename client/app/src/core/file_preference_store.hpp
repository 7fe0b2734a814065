#pragma once

#include <QVariantMap>

#include <expected>
#include <map>
#include <memory>

#include "core/file_descriptor.hpp"
#include "core/preference_store.hpp"

namespace lumaris::app {

// The preference store as a JSON file (types survive a round trip), shared with the application's
// other processes: each change is written at once, under a lock on the folder, over what the file
// holds by then, in one rename. The file is created, and kept, with mode 0600 in a folder of the
// program's own, which is never reached through a link and is held open, so that what is renamed
// on its path later cannot lead the store elsewhere. UI thread.
class FilePreferenceStore final : public PreferenceStore {
public:
    // Opens the store at `path`, creating the file and its folder when needed; `trusted` is the
    // folder above it that the user chose, as for openOwnDirectory. A file that cannot be parsed
    // is kept beside it as "<path>.unreadable" and the store starts empty, so that the next write
    // does not silently replace what it held.
    static std::expected<std::unique_ptr<FilePreferenceStore>, QString> open(const QString& path,
                                                                             const QString& trusted = {});

    std::optional<QVariant> value(const QString& key) const override;
    bool setValue(const QString& key, const QVariant& value) override;
    bool remove(const QString& key) override;
    bool reload() override;

private:
    FilePreferenceStore(FileDescriptor directory, QString name, QVariantMap values);

    // Reads the file again and writes the changes not yet written over it; false when either fails.
    bool sync();

    FileDescriptor directory_;
    QString name_;
    QVariantMap values_;
    // Changes that have not reached the file yet: a value, or none for a removal.
    std::map<QString, std::optional<QVariant>> unwritten_;
};

}  // namespace lumaris::app
