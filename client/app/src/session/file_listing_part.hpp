#pragma once

#include <QList>
#include <QString>

#include <expected>
#include <optional>
#include <string_view>

#include "session/file_transfer_types.hpp"

namespace lumaris::app {

// One "list_response" of a listing: a long listing comes in parts, each with `more` but the last,
// which completes it and names the directory listed.
struct FileListingPart {
    QList<FileEntry> entries;
    bool more = false;
    // The listed directory, when it is a path the viewer accepts as one.
    std::optional<QString> path;
};

// Reads a "list_response" whole, entries and all: a part of a long listing takes a while, so
// this runs on a worker. Fails with the reason when the text is no such message or one of its
// entries lacks what an entry needs.
std::expected<FileListingPart, QString> readFileListingPart(std::string_view text);

}  // namespace lumaris::app
