/*
 * Works out what the file browser displays from plain values: parent paths, sizes, speeds, symbols
 * and notices. The functions keep no state, and their results depend on their arguments alone.
 * Remote paths are handled as text in Windows or POSIX form, without asking a file system, and the
 * empty path stands for the level above the drives.
 */
#include "ui/file_browser_rules.hpp"

#include <QRegularExpression>
#include <QStringList>

#include <cmath>

namespace lumaris::app {
namespace {

bool matches(const char* pattern, const QString& path) {
    return QRegularExpression(QString::fromLatin1(pattern)).match(path).hasMatch();
}

QString oneDecimal(double value, const char* unit) {
    return QString::number(value, 'f', 1) + QLatin1String(unit);
}

}  // namespace

bool canNavigateUpRemotePath(const QString& path) {
    return !path.isEmpty() && path != u"/";
}

// Accepts the empty path, a drive followed by either slash, a path starting with two backslashes,
// and anything starting with `/`. `C:` alone and relative names such as `docs` are refused.
bool isValidRemoteFileBrowserPath(const QString& path) {
    return path.isEmpty() || path == u"/" || matches("^[A-Za-z]:[\\\\/]", path) ||
           path.startsWith(QStringLiteral("\\\\")) || path.startsWith(u'/');
}

std::optional<QString> parentRemoteFileBrowserPath(const QString& path) {
    if (!canNavigateUpRemotePath(path)) return std::nullopt;
    if (matches("^[A-Za-z]:", path) || path.contains(u'\\')) {
        // `C:` and `C:\` both lead to the root list.
        if (matches("^[A-Za-z]:\\\\?$", path)) return QString();
        QStringList parts = path.split(u'\\', Qt::SkipEmptyParts);
        if (!parts.isEmpty()) parts.removeLast();
        if (parts.isEmpty()) return QString();
        // One part left is the drive, which needs its backslash back: `C:\Users` gives `C:\`, as
        // `C:` alone would not name the drive's root. With more parts the join is enough: `C:\a\b`
        // gives `C:\a`.
        if (parts.size() == 1) return parts.front() + u'\\';
        return parts.join(u'\\');
    }
    // Skipping empty parts keeps a trailing slash from counting as a level: `/home/user/` gives
    // `/home`, and `/home` gives `/`.
    QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
    if (!parts.isEmpty()) parts.removeLast();
    if (parts.isEmpty()) return QStringLiteral("/");
    return u'/' + parts.join(u'/');
}

// The result refers into `files` and lives no longer than that state; copy it before an await.
const QString& shownRemotePath(const FileTransferState& files) {
    return files.arrivingDirectory.isEmpty() ? files.currentPath : files.arrivingPath;
}

// The unit is chosen before rounding, so 1,048,575 bytes are still shown in KB, as `1024.0 KB`.
QString formatFileSize(std::int64_t bytes) {
    if (bytes < 1024) return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1'048'576) return oneDecimal(bytes / 1024.0, " KB");
    if (bytes < 1'073'741'824) return oneDecimal(bytes / 1'048'576.0, " MB");
    return oneDecimal(bytes / 1'073'741'824.0, " GB");
}

QString formatTransferSpeed(double bytesPerSecond) {
    if (bytesPerSecond >= 1'048'576) return oneDecimal(bytesPerSecond / 1'048'576, " MB/s");
    // Whole KB, rounded: 1536 bytes per second gives 1.5 and shows as `2 KB/s`.
    if (bytesPerSecond >= 1024) return QString::number(std::llround(bytesPerSecond / 1024)) + QStringLiteral(" KB/s");
    return QString::number(std::llround(bytesPerSecond)) + QStringLiteral(" B/s");
}

QString transferPercentText(double progress) {
    // Truncating keeps 100% for transfers that are really through: 0.999 gives 99.9 and shows as
    // `99%`.
    return QString::number(static_cast<long long>(std::trunc(progress * 100))) + u'%';
}

QString fileEntryGlyph(const FileEntry& entry) {
    if (entry.isDirectory) return QStringLiteral("📁");
    // The text after the last dot decides, in lower case: `Photo.JPG` gives `jpg`, while
    // `backup.tar.gz` gives `gz`, which is in none of the lists and gets the plain file symbol.
    const QString extension = entry.name.mid(entry.name.lastIndexOf(u'.') + 1).toLower();
    const auto among = [&](std::initializer_list<const char*> names) {
        return std::any_of(names.begin(), names.end(),
                           [&](const char* name) { return extension == QLatin1String(name); });
    };
    if (among({"pdf"})) return QStringLiteral("📕");
    if (among({"jpg", "jpeg", "png", "gif"})) return QStringLiteral("🖼");
    if (among({"mp4", "mov", "avi"})) return QStringLiteral("🎞");
    if (among({"mp3", "wav", "flac"})) return QStringLiteral("🎵");
    if (among({"zip", "rar", "7z"})) return QStringLiteral("🗜");
    if (among({"doc", "docx"})) return QStringLiteral("📝");
    if (among({"xls", "xlsx"})) return QStringLiteral("📊");
    return QStringLiteral("📄");
}

QString transferStatusGlyph(const TransferInfo& transfer) {
    switch (transfer.status) {
        case TransferStatus::Pending:
            return QStringLiteral("⏳");
        case TransferStatus::InProgress:
            return transfer.isUpload ? QStringLiteral("⬆") : QStringLiteral("⬇");
        case TransferStatus::Completed:
            return QStringLiteral("✔");
        case TransferStatus::Failed:
            return QStringLiteral("⚠");
        case TransferStatus::Cancelled:
            return QStringLiteral("⊘");
    }
    return {};
}

QString transferStatusText(const TransferInfo& transfer) {
    switch (transfer.status) {
        case TransferStatus::Pending:
            return QStringLiteral("Pending");
        case TransferStatus::Completed:
            return QStringLiteral("Completed");
        case TransferStatus::Failed:
            // The transfer's own message comes first; `Failed` stands in when it has none.
            return transfer.errorMessage.value_or(QStringLiteral("Failed"));
        case TransferStatus::Cancelled:
            return QStringLiteral("Cancelled");
        case TransferStatus::InProgress:
            break;
    }
    return {};
}

// Two succeeded, one failed and the folder music left out give `Downloaded 2 files (1 failed).
// Folders are not downloaded: music`.
QString downloadedFilesNotice(int succeeded, int failed, const QStringList& leftOutFolders) {
    QString notice =
        succeeded == 1 ? QStringLiteral("Downloaded 1 file") : QStringLiteral("Downloaded %1 files").arg(succeeded);
    if (failed > 0) notice += QStringLiteral(" (%1 failed)").arg(failed);
    if (!leftOutFolders.isEmpty()) notice += QStringLiteral(". ") + foldersNotDownloadedNotice(leftOutFolders);
    return notice;
}

QString foldersNotDownloadedNotice(const QStringList& folderNames) {
    return QStringLiteral("Folders are not downloaded: ") + folderNames.join(QStringLiteral(", "));
}

}  // namespace lumaris::app
