#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

#include <expected>
#include <optional>

#include "core/file_descriptor.hpp"

namespace lumaris::app {

// The program keeps its preferences, logs and upload journal in the user's home, where the host's
// file service lets a viewer rename entries, links among them. So these files are never reached
// through a link: their folder is opened one name at a time without following one and then held
// open, and each file is opened by name in that folder, never through a link planted at its name.
// Whatever is later renamed on the folder's path, what the program writes stays in its folder.
// Failures are errno values.

// The directory `name` of the open directory `parent`, never through a link; with `createMode`,
// made with that mode first when it is missing.
std::expected<FileDescriptor, int> openSubdirectory(int parent, const char* name, int flags,
                                                    std::optional<mode_t> createMode = std::nullopt);

// The program's own directory `path`. `trusted` is a directory above it that the user chose (an XDG
// base directory), taken as it is, links and all, and made when missing; every directory below it
// down to `path` is the program's: opened without following a link, made when missing and kept for
// its owner alone (0700). An empty `trusted` stands for the parent of `path`. The descriptor can be
// read and locked.
std::expected<FileDescriptor, int> openOwnDirectory(const QString& trusted, const QString& path);

// The regular file `name` of an own directory, opened with `flags` (as for open(2)) but never
// through a link, made 0600 when created and set back to 0600 when it was left open to others.
// Anything but a regular file fails with EINVAL.
std::expected<FileDescriptor, int> openOwnFile(int directory, const QString& name, int flags);

// The first `limit` bytes of the file `name`; nothing when there is none.
std::expected<std::optional<QByteArray>, int> readOwnFile(int directory, const QString& name, qsizetype limit);

// Replaces the file `name` with `contents` in one rename, through a fresh file of its own beside
// it, so that a crash leaves either the old contents or the new.
std::expected<void, int> replaceOwnFile(int directory, const QString& name, const QByteArray& contents);

// The reason for a failure, as a person reads it: a link in the way says so.
QString ownFileErrorText(int error);

}  // namespace lumaris::app
