/*
 * Turns a directory listing into one or more JSON messages that respect a size limit. The size of
 * each entry is measured first, then the entries are packed in order, and a message is built only
 * once its range of entries is known.
 */
#include "host/host_file_list_response.hpp"

#include <nlohmann/json.hpp>

#include "host/host_file_protocol.hpp"

namespace lumaris::app {
namespace {

nlohmann::ordered_json entryJson(const HostFileEntry& entry) {
    return {{"name", entry.name},
            {"path", entry.path},
            {"is_directory", entry.isDirectory},
            {"size", entry.size},
            {"modified_time", entry.modifiedTime}};
}

}  // namespace

std::vector<std::string> listResponseTexts(const std::optional<std::string>& requestId, const std::string& path,
                                           const std::vector<HostFileEntry>& entries, std::size_t limit) {
    const auto message = [&](std::size_t from, std::size_t to, bool more) {
        nlohmann::ordered_json response{{"type", "list_response"},
                                        {"request_id", textOrNull(requestId)},
                                        {"path", path},
                                        {"entries", nlohmann::ordered_json::array()}};
        for (std::size_t i = from; i < to; ++i) response["entries"].push_back(entryJson(entries[i]));
        if (more) response["more"] = true;
        return fileMessageText(response);
    };
    std::vector<std::size_t> sizes;
    sizes.reserve(entries.size());
    std::size_t whole = message(0, 0, false).size();
    // Entries of 50, 60 and 70 bytes add 50, 61 and 71, the extra byte being the comma before each
    // entry but the first. The sum is right only while fileMessageText writes an entry alone just
    // as it does inside the array.
    for (const HostFileEntry& entry : entries) {
        sizes.push_back(fileMessageText(entryJson(entry)).size());
        whole += sizes.back() + (sizes.size() > 1 ? 1 : 0);
    }
    if (whole <= limit) return {message(0, entries.size(), false)};

    // Each entry takes its text and a comma; a part's frame is that of an empty part with `more`.
    const std::size_t frame = message(0, 0, true).size();
    std::vector<std::string> parts;
    std::size_t from = 0;
    std::size_t size = frame;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t added = sizes[i] + (i > from ? 1 : 0);
        // With a frame of 100, a limit of 250 and entries of 80, 60 and 70, the size goes to 180
        // and 241; the third would make 312, so the first two leave and the new part starts at
        // 170. Without `i > from`, an oversized entry would first push out an empty part.
        if (i > from && size + added > limit) {
            parts.push_back(message(from, i, true));
            from = i;
            size = frame + sizes[i];
            continue;
        }
        size += added;
    }
    parts.push_back(message(from, entries.size(), false));
    return parts;
}

}  // namespace lumaris::app
