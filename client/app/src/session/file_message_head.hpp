#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumaris::app {

// What a file message says of itself before its body: its `type` and, when it has one, its
// `request_id`.
struct FileMessageHead {
    std::string type;
    std::string requestId;
};

// Reads the head of a file message without building the document: only as far as its top-level
// `type` and `request_id`, which the host writes first. Nothing when the text holds no top-level
// `type` string.
std::optional<FileMessageHead> readFileMessageHead(std::string_view text);

}  // namespace lumaris::app
