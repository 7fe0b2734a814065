#pragma once

#include <QList>
#include <QString>

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "session/file_transfer_types.hpp"

namespace lumaris::app {

// The longest entry name and path a listing holds, in bytes as the host sends them (UTF-8): no
// file system takes a name of more than 255 characters (at most 1,020 bytes), and no path longer
// than 4,096 bytes can be opened on Linux or macOS.
inline constexpr std::size_t kListingNameLimit = 1024;
inline constexpr std::size_t kListingPathLimit = 4096;

// One "list_response" of a listing: a long listing comes in parts, each with `more` but the last,
// which completes it and names the directory listed.
struct FileListingPart {
    QList<FileEntry> entries;
    bool more = false;
    // The listed directory, when it is a path the viewer accepts as one.
    std::optional<QString> path;
    // Entries left out because their name or path was longer than the limits above.
    qsizetype refused = 0;
};

// Reads a "list_response" whole, entries and all: a part of a long listing takes a while, so
// this runs on a worker. Fails with the reason when the text is no such message or one of its
// entries lacks what an entry needs; an entry whose name or path is too long is left out and
// counted.
std::expected<FileListingPart, QString> readFileListingPart(std::string_view text);

}  // namespace lumaris::app
