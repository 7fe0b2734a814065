/*
 * Splits, checks and builds the file paths of transfers. A download's name goes from
 * safeDownloadFileName to downloadTargetPath, which checks it against the real folder before
 * partialDownloadPath derives the temporary name. The functions hold no state of their own, and
 * refusals come back as error values.
 */
#include "session/file_transfer_paths.hpp"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace lumaris::app {
namespace {

bool hasControlCharacter(const QString& text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

const QRegularExpression& drivePath() {
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z]:[\\\\/]"));
    return pattern;
}

}  // namespace

FileTransferResult<QString> safeDownloadFileName(const QString& remotePath) {
    // lastIndexOf gives -1 when a separator is absent, so a bare "a.txt" is kept whole from index
    // 0. "docs/" leaves an empty name, which is refused below.
    const qsizetype cut = std::max(remotePath.lastIndexOf(u'/'), remotePath.lastIndexOf(u'\\'));
    const QString name = remotePath.mid(cut + 1);
    if (name.isEmpty() || name == u"." || name == u".." || hasControlCharacter(name)) {
        return std::unexpected(fileTransferFailure(kUnsafeDownloadName.toString()));
    }
    return name;
}

FileTransferResult<QString> downloadTargetPath(const QString& folder, const QString& name) {
    const QString path = folder + u'/' + name;
    const QFileInfo cleaned(QDir::cleanPath(path));
    // canonicalPath is empty for a folder that does not exist, so that is refused too. With folder
    // "/dl", the name "../x" cleans to "/x", whose parent "/" is not "/dl".
    const QString chosen = QDir(folder).canonicalPath();
    if (chosen.isEmpty() || QDir(cleaned.absolutePath()).canonicalPath() != chosen || cleaned.fileName() != name) {
        return std::unexpected(fileTransferFailure(kUnsafeDownloadName.toString()));
    }
    return path;
}

QString partialDownloadPath(const QString& localPath, std::int64_t microsecondsSinceEpoch) {
    return localPath + QStringLiteral(".lumaris-part-") + QString::number(microsecondsSinceEpoch);
}

QString uploadRemotePath(const QString& directory, const QString& fileName) {
    QString separator;
    if (!directory.endsWith(u'\\') && !directory.endsWith(u'/'))
        separator = directory.contains(u'/') ? QStringLiteral("/") : QStringLiteral("\\");
    return directory + separator + fileName;
}

bool isAcceptedListingPath(const QString& path) {
    if (path.size() > 4096 || path.contains(QChar(u'\0'))) return false;
    return path.isEmpty() || path.startsWith(u'/') || path.startsWith(QStringLiteral("\\\\")) ||
           drivePath().match(path).hasMatch();
}

}  // namespace lumaris::app
