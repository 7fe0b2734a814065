/*
 * Keeps preferences in memory and mirrors them to one JSON file that several processes may change.
 * Opening loads the file into values_; each later change updates values_, is noted in unwritten_
 * and goes through sync, which reads the file again under the folder lock, replays the noted
 * changes over it and replaces it. Lookups answer from values_ alone, so a change by another
 * process is seen only after a sync that could read the file.
 */
#include "core/file_preference_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>

#include "core/own_files.hpp"

namespace lumaris::app {
namespace {

// Far beyond what the store holds; a larger file is not one it wrote.
constexpr qsizetype kPreferencesReadLimit = 64 * 1024 * 1024;

// Held while the file is read and replaced, so that the application's other processes take turns.
class PreferencesFolderLock {
public:
    // The lock is on the folder because each write puts a new file under the name; a lock on the
    // old file would no longer exclude a process that opens the new one.
    explicit PreferencesFolderLock(int directory) : directory_(directory) {
        // A signal can end the wait with EINTR before the lock is granted, so the call is
        // repeated.
        while (::flock(directory_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~PreferencesFolderLock() { ::flock(directory_, LOCK_UN); }
    PreferencesFolderLock(const PreferencesFolderLock&) = delete;
    PreferencesFolderLock& operator=(const PreferencesFolderLock&) = delete;

private:
    int directory_;
};

// What the file holds: its values, none when it cannot be parsed, or the errno of a failed read. A
// missing or empty file holds nothing.
std::expected<std::optional<QVariantMap>, int> storedValues(int directory, const QString& name) {
    const auto contents = readOwnFile(directory, name, kPreferencesReadLimit);
    if (!contents) return std::unexpected(contents.error());
    if (!*contents || (*contents)->isEmpty()) return QVariantMap();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(**contents, &error);
    // Valid JSON with an array at its root counts as unparsable too, since only an object has
    // keys.
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    return document.object().toVariantMap();
}

}  // namespace

std::expected<std::unique_ptr<FilePreferenceStore>, QString> FilePreferenceStore::open(const QString& path,
                                                                                       const QString& trusted) {
    const QFileInfo file(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    const QString name = file.fileName();
    auto directory = openOwnDirectory(trusted, file.path());
    if (!directory) {
        return std::unexpected(
            QStringLiteral("cannot create directory %1: %2").arg(file.path(), ownFileErrorText(directory.error())));
    }
    const int fd = directory->get();
    // Keeps the bare descriptor number, which stays open in the store after the move below, so the
    // unlock on return still reaches it.
    const PreferencesFolderLock lock(fd);
    auto values = storedValues(fd, name);
    if (!values)
        return std::unexpected(QStringLiteral("cannot read %1: %2").arg(path, ownFileErrorText(values.error())));
    if (!*values) {
        // Only the latest unreadable file is kept: an earlier one under this name goes first.
        const QByteArray aside = QFile::encodeName(name + QStringLiteral(".unreadable"));
        ::unlinkat(fd, aside.constData(), 0);
        // If the file cannot be moved aside, opening fails, since an empty store would overwrite
        // its contents at the next write.
        if (::renameat(fd, QFile::encodeName(name).constData(), fd, aside.constData()) != 0) {
            return std::unexpected(QStringLiteral("cannot move aside unreadable %1").arg(path));
        }
        values->emplace();
    }
    // Only makes sure that the file exists: without O_TRUNC the contents just read stay, and the
    // descriptor closes at once.
    if (const auto created = openOwnFile(fd, name, O_WRONLY | O_CREAT); !created) {
        return std::unexpected(QStringLiteral("cannot create %1: %2").arg(path, ownFileErrorText(created.error())));
    }
    return std::unique_ptr<FilePreferenceStore>(new FilePreferenceStore(std::move(*directory), name, **values));
}

FilePreferenceStore::FilePreferenceStore(FileDescriptor directory, QString name, QVariantMap values)
    : directory_(std::move(directory)), name_(std::move(name)), values_(std::move(values)) {}

std::optional<QVariant> FilePreferenceStore::value(const QString& key) const {
    const auto stored = values_.constFind(key);
    if (stored == values_.constEnd() || !stored->isValid()) return std::nullopt;
    return *stored;
}

bool FilePreferenceStore::setValue(const QString& key, const QVariant& value) {
    // The new value is visible to value() even when sync returns false; unwritten_ then carries it
    // to the next attempt.
    values_.insert(key, value);
    unwritten_.insert_or_assign(key, value);
    return sync();
}

bool FilePreferenceStore::remove(const QString& key) {
    values_.remove(key);
    // The empty entry replaces a noted value for the key and makes the replay delete it from what
    // the file holds by then.
    unwritten_.insert_or_assign(key, std::nullopt);
    return sync();
}

bool FilePreferenceStore::reload() {
    return sync();
}

bool FilePreferenceStore::sync() {
    const PreferencesFolderLock lock(directory_.get());
    auto stored = storedValues(directory_.get(), name_);
    // Leaves values_ and unwritten_ as they are, so a later call can try again; a file that became
    // unparsable is not overwritten.
    if (!stored || !*stored) return false;
    QVariantMap values = std::move(**stored);
    // Only this store's own changes are laid over the fresh contents: with {a:1, b:5} in the file
    // and a=3 noted, the result is {a:3, b:5}, and another process's b survives.
    for (const auto& [key, value] : unwritten_) {
        if (value) {
            values.insert(key, *value);
        } else {
            values.remove(key);
        }
    }
    bool written = true;
    if (!unwritten_.empty()) {
        const QByteArray json = QJsonDocument(QJsonObject::fromVariantMap(values)).toJson();
        written = replaceOwnFile(directory_.get(), name_, json).has_value();
        if (written) unwritten_.clear();
    }
    // Taken over even when the write failed, as it holds both the others' latest values and the
    // changes still noted.
    values_ = std::move(values);
    return written;
}

}  // namespace lumaris::app
