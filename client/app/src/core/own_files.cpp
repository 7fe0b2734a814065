/*
 * Opens, reads and replaces files relative to held directory descriptors, so that a path is
 * resolved once and not again for each file. openOwnDirectory walks from the trusted directory
 * down to the wanted one, and its descriptor is what the file functions take as `directory`.
 * openOwnFile is the common gate for reading and replacing: it checks the name, the file type and
 * the mode before a descriptor is handed out. Errors travel up as errno values, which
 * ownFileErrorText turns into words.
 */
#include "core/own_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace lumaris::app {
namespace {

constexpr mode_t kOwnFolderMode = 0700;
constexpr mode_t kOwnFileMode = 0600;

// A name with a slash or ".." would lead out of the open directory, and a zero character would cut
// the name short once it is passed as a C string.
bool isPlainName(const QString& name) {
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/') && !name.contains(QChar(0));
}

// The names of `path` below `trusted`, both clean and absolute; nothing when it is not below.
std::optional<QStringList> namesBelow(const QString& trusted, const QString& path) {
    // The closing slash stops "/home/ab" from counting as below "/home/a". With "/data" trusted,
    // "/data/app/logs" yields "app" and "logs".
    const QString prefix = trusted.endsWith(u'/') ? trusted : trusted + u'/';
    if (!path.startsWith(prefix) || path.size() == prefix.size()) return std::nullopt;
    return path.mid(prefix.size()).split(u'/', Qt::SkipEmptyParts);
}

// Asked only after an open has failed, to choose the error to report: with O_DIRECTORY and
// O_NOFOLLOW together, Linux can answer ENOTDIR for a link instead of ELOOP.
bool isLink(int directory, const char* name) {
    struct stat status {};
    return ::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
}

// Works on the open descriptor, so a rename of the entry cannot redirect the change. The mask
// takes in the setuid, setgid and sticky bits too: a folder at 02700 is set back to 0700.
std::expected<void, int> keepMode(int fd, mode_t mode) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::unexpected(errno);
    if ((status.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) return std::unexpected(errno);
    return {};
}

std::expected<void, int> writeAll(int fd, const QByteArray& contents) {
    qsizetype at = 0;
    while (at < contents.size()) {
        // A write may take only part of the data, so the next one starts where it stopped. An
        // interrupted call is repeated from the same place.
        const ssize_t wrote = ::write(fd, contents.constData() + at, static_cast<std::size_t>(contents.size() - at));
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        at += wrote;
    }
    return {};
}

}  // namespace

std::expected<FileDescriptor, int> openSubdirectory(int parent, const char* name, int flags,
                                                    std::optional<mode_t> createMode) {
    // An existing entry is accepted here whatever it is; the open below then refuses it unless it
    // is a real directory.
    if (createMode && ::mkdirat(parent, name, *createMode) != 0 && errno != EEXIST) return std::unexpected(errno);
    FileDescriptor directory(::openat(parent, name, flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.valid()) return std::unexpected(errno);
    return directory;
}

std::expected<FileDescriptor, int> openOwnDirectory(const QString& trusted, const QString& path) {
    const QString own = QDir::cleanPath(path);
    const QString base = trusted.isEmpty() ? QFileInfo(own).path() : QDir::cleanPath(trusted);
    if (!QDir::isAbsolutePath(own) || !QDir::isAbsolutePath(base)) return std::unexpected(EINVAL);
    const auto names = namesBelow(base, own);
    if (!names) return std::unexpected(EINVAL);
    // The trusted directory is the user's to place, links and all; only its absence is mended.
    std::error_code made;
    std::filesystem::create_directories(QFile::encodeName(base).toStdString(), made);
    if (made) return std::unexpected(made.value());
    // O_PATH gives a handle that serves only as a starting point and needs no read permission on
    // the directory. It is never the one returned: namesBelow refuses a path equal to the base, so
    // the loop runs at least once and ends on a readable descriptor.
    FileDescriptor directory(::open(QFile::encodeName(base).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) return std::unexpected(errno);
    for (const QString& name : *names) {
        const QByteArray encoded = QFile::encodeName(name);
        auto next = openSubdirectory(directory.get(), encoded.constData(), O_RDONLY, kOwnFolderMode);
        // The link check comes after the failed call, so the original error is already stored in
        // `next` and survives it.
        if (!next) return std::unexpected(isLink(directory.get(), encoded.constData()) ? ELOOP : next.error());
        if (auto kept = keepMode(next->get(), kOwnFolderMode); !kept) return std::unexpected(kept.error());
        directory = std::move(*next);
    }
    return directory;
}

std::expected<FileDescriptor, int> openOwnFile(int directory, const QString& name, int flags) {
    if (!isPlainName(name)) return std::unexpected(EINVAL);
    // Non-blocking, so that a pipe planted at the name cannot hold the open up.
    FileDescriptor file(::openat(directory, QFile::encodeName(name).constData(),
                                 flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kOwnFileMode));
    if (!file.valid()) return std::unexpected(errno);
    struct stat status {};
    // The type is read from the descriptor, not the name, so the file checked is the file handed
    // out. It comes before keepMode, so that the mode of a device or pipe is left alone.
    if (::fstat(file.get(), &status) != 0) return std::unexpected(errno);
    if (!S_ISREG(status.st_mode)) return std::unexpected(EINVAL);
    if (auto kept = keepMode(file.get(), kOwnFileMode); !kept) return std::unexpected(kept.error());
    // O_NONBLOCK was needed only for the open; the caller gets a descriptor without it.
    if (::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK) != 0) return std::unexpected(errno);
    return file;
}

std::expected<std::optional<QByteArray>, int> readOwnFile(int directory, const QString& name, qsizetype limit) {
    const auto file = openOwnFile(directory, name, O_RDONLY);
    if (!file) {
        // A missing file is a success without a value, which callers can tell from an empty file,
        // whose value is an empty array.
        if (file.error() == ENOENT) return std::nullopt;
        return std::unexpected(file.error());
    }
    QByteArray contents;
    char block[65536];
    while (contents.size() < limit) {
        // The last read is cut to what the limit leaves: with a limit of 70000 and a full first
        // block of 65536, the second asks for 4464 bytes.
        const ssize_t got = ::read(file->get(), block, std::min<std::size_t>(sizeof block, limit - contents.size()));
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (got == 0) break;
        contents.append(block, got);
    }
    return contents;
}

std::expected<void, int> replaceOwnFile(int directory, const QString& name, const QByteArray& contents) {
    if (!isPlainName(name)) return std::unexpected(EINVAL);
    const QByteArray fresh = QFile::encodeName(name + QStringLiteral(".new"));
    // A ".new" file left by an interrupted run would make the O_EXCL create below fail with
    // EEXIST.
    if (::unlinkat(directory, fresh.constData(), 0) != 0 && errno != ENOENT) return std::unexpected(errno);
    auto file = openOwnFile(directory, QFile::decodeName(fresh), O_WRONLY | O_CREAT | O_EXCL);
    if (!file) return std::unexpected(file.error());
    auto written = writeAll(file->get(), contents);
    // The contents must reach the disk before the rename, or a crash could leave the final name on
    // an incomplete file. Each step runs only if those before it succeeded.
    if (written && ::fsync(file->get()) != 0) written = std::unexpected(errno);
    if (written && file->reset() != 0) written = std::unexpected(errno);
    if (written && ::renameat(directory, fresh.constData(), directory, QFile::encodeName(name).constData()) != 0) {
        written = std::unexpected(errno);
    }
    // The old file is still in place on this path. The error was stored earlier, so the errno of
    // this clean-up cannot replace it.
    if (!written) ::unlinkat(directory, fresh.constData(), 0);
    return written;
}

QString ownFileErrorText(int error) {
    if (error == ELOOP) return QStringLiteral("a symbolic link is in the way");
    return QString::fromLocal8Bit(std::strerror(error));
}

}  // namespace lumaris::app
