#pragma once

#include <QString>

#include <cstdint>
#include <optional>

#include "session/file_transfer_types.hpp"

namespace lumaris::app {

// Remote paths as the host writes them, Windows or POSIX.
bool canNavigateUpRemotePath(const QString& path);
bool isValidRemoteFileBrowserPath(const QString& path);
// The parent directory; the empty path (the root list) above a drive; nothing at the top.
std::optional<QString> parentRemoteFileBrowserPath(const QString& path);
// The directory the browser shows: that of the entries of a listing still coming, once its first
// have come, else that of the last listing.
const QString& shownRemotePath(const FileTransferState& files);

// "1023 B", "1.5 KB", "2.0 MB", "1.0 GB".
QString formatFileSize(std::int64_t bytes);
// "1.5 MB/s", "2 KB/s", "512 B/s".
QString formatTransferSpeed(double bytesPerSecond);
// The transfer's progress in whole percent, truncated: "99%".
QString transferPercentText(double progress);

// The symbol of an entry's icon: a folder, or one by the file's extension.
QString fileEntryGlyph(const FileEntry& entry);
QString transferStatusGlyph(const TransferInfo& transfer);
// The status line of a transfer that is not running.
QString transferStatusText(const TransferInfo& transfer);

// The notice after a download run: "Downloaded 1 file" or "Downloaded N files", how many failed
// when any did, and the folders of the selection that it left out.
QString downloadedFilesNotice(int succeeded, int failed, const QStringList& leftOutFolders = {});
// What a download run tells of the selected folders, which it leaves out: "Folders are not
// downloaded: music, photos".
QString foldersNotDownloadedNotice(const QStringList& folderNames);

}  // namespace lumaris::app
