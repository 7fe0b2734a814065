#pragma once

#include <QString>

#include <cstdint>

#include "session/file_transfer_types.hpp"

namespace lumaris::app {

inline constexpr QStringView kUnsafeDownloadName = u"Refusing to save a file whose name is unsafe";

// The name a download is saved under: the last segment of the host's path (split at "/" and
// "\"). The host chooses it, so an empty name, ".", "..", and a name with NUL or another control
// character are refused.
FileTransferResult<QString> safeDownloadFileName(const QString& remotePath);

// `folder` + "/" + `name`, refused unless the file it names lies directly in `folder`.
FileTransferResult<QString> downloadTargetPath(const QString& folder, const QString& name);

// Where a download is written until it is complete: the target, ".lumaris-part-" and the
// microseconds since the epoch.
QString partialDownloadPath(const QString& localPath, std::int64_t microsecondsSinceEpoch);

// The full remote path of an upload into `directory`: no separator when it ends in one, else "/"
// when it holds a "/", else "\".
QString uploadRemotePath(const QString& directory, const QString& fileName);

// A listing's `path` the viewer takes as the directory shown: at most 4,096 characters without
// NUL, and empty, "/"-rooted, a UNC path, or a drive path such as "C:\".
bool isAcceptedListingPath(const QString& path);

}  // namespace lumaris::app
