/*
 * Lists, expires and collects the log files of a directory that is already open, working from its
 * descriptor and bare names. Both public operations start from logFileEntries, but judge age
 * differently: deletion goes by the date in the name where there is one, while collection orders
 * by modification time alone.
 */
#include "core/log_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <memory>

#include "core/own_files.hpp"

namespace lumaris::app {
namespace {

struct LogDirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

struct LogFileEntry {
    QString name;
    timespec modified;
};

QDateTime modificationTime(const timespec& modified) {
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(modified.tv_sec) * 1000 + modified.tv_nsec / 1'000'000);
}

QDateTime fileDate(const LogFileEntry& file) {
    static const QRegularExpression datePattern(QStringLiteral(R"((\d{4}-\d{2}-\d{2}))"));
    const QRegularExpressionMatch match = datePattern.match(file.name);
    if (match.hasMatch()) {
        // The pattern checks digits only: 2024-13-40 matches but is no date, and falls through to
        // the modification time.
        const QDate date = QDate::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd"));
        // The file counts from the start of its day, however late in the day it was last written.
        if (date.isValid()) return date.startOfDay();
    }
    return modificationTime(file.modified);
}

// The regular files of the directory whose name is a log file's. A listing of its own, so that
// two threads may list at once.
std::expected<std::vector<LogFileEntry>, int> logFileEntries(int directory) {
    // Opening "." gives a separate read position; a duplicated descriptor would share one with
    // other listings.
    FileDescriptor listed(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listed.valid()) return std::unexpected(errno);
    std::unique_ptr<DIR, LogDirectoryCloser> stream(::fdopendir(listed.get()));
    if (!stream) return std::unexpected(errno);
    // The stream owns the descriptor from here and closes it; without the release it would be
    // closed twice.
    listed.release();
    std::vector<LogFileEntry> entries;
    while (const dirent* entry = ::readdir(stream.get())) {
        struct stat status {};
        const QString name = QFile::decodeName(entry->d_name);
        // A file that vanished since it was listed fails the fstatat and is skipped.
        if (!isLogFileName(name) ||
            ::fstatat(::dirfd(stream.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode)) {
            continue;
        }
        entries.push_back({name, status.st_mtim});
    }
    return entries;
}

// Reads only the end of a large file: a character takes at most four bytes.
QString readTail(QFile& file, qsizetype maxChars) {
    const qint64 maxBytes = 4 * static_cast<qint64>(maxChars);
    // The seek can land inside a character, whose stray bytes decode to replacement characters at
    // the front; the cut to maxChars below removes them from a long tail.
    if (file.size() > maxBytes) file.seek(file.size() - maxBytes);
    QString text = QString::fromUtf8(file.readAll());
    if (text.size() > maxChars) text = text.right(maxChars);
    return text;
}

}  // namespace

bool isLogFileName(const QString& fileName) {
    const QString lower = fileName.toLower();
    return lower.endsWith(u".log") || lower.contains(u".log.");
}

void deleteExpiredLogs(int directory, const QDateTime& now, const std::function<void(const QString&)>& console) {
    const auto entries = logFileEntries(directory);
    if (!entries) {
        console(QStringLiteral("Failed to cleanup old logs: ") + ownFileErrorText(entries.error()));
        return;
    }
    const QDateTime cutoff = now.addSecs(-kLogRetentionSeconds);
    for (const LogFileEntry& file : *entries) {
        // With 72 hours, a file named 2024-05-01 is kept until midnight at the start of
        // 2024-05-04, when its date equals the cutoff and it goes.
        if (fileDate(file) > cutoff) continue;
        if (::unlinkat(directory, QFile::encodeName(file.name).constData(), 0) == 0) {
            console(QStringLiteral("Deleted old log file: ") + file.name);
        } else {
            console(QStringLiteral("Failed to delete old log file %1: %2").arg(file.name, ownFileErrorText(errno)));
        }
    }
}

std::vector<DiagnosticLogFile> collectLogFiles(int directory) {
    auto entries = logFileEntries(directory);
    if (!entries) return {};
    // Nanoseconds decide only within the same second; files with equal times stay in listing
    // order.
    std::ranges::stable_sort(*entries, [](const LogFileEntry& a, const LogFileEntry& b) {
        return a.modified.tv_sec != b.modified.tv_sec ? a.modified.tv_sec > b.modified.tv_sec
                                                      : a.modified.tv_nsec > b.modified.tv_nsec;
    });
    std::vector<DiagnosticLogFile> files;
    qsizetype total = 0;
    for (const LogFileEntry& entry : *entries) {
        auto opened = openOwnFile(directory, entry.name, O_RDONLY);
        if (!opened) continue;
        QFile file;
        if (!file.open(opened->get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) continue;
        // AutoCloseHandle makes the QFile close the descriptor, so the first owner must give it
        // up, but only after open succeeded.
        opened->release();
        QString content = readTail(file, kDiagnosticFileChars);
        total += content.size();
        // Three files of 1'048'576 characters reach the total exactly and fit; one more character
        // ends the collection, and smaller, older files are not tried.
        if (total > kDiagnosticTotalChars) break;
        files.push_back({entry.name, std::move(content)});
    }
    return files;
}

}  // namespace lumaris::app
