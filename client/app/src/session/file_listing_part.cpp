/*
 * Turns the text of one listing message into entries the UI can show. A wrong envelope or an entry
 * that cannot be converted fails the whole part, while an overlong name or path costs just that
 * entry. No state is shared between calls, so the work can run away from the UI loop.
 */
#include "session/file_listing_part.hpp"

#include <nlohmann/json.hpp>

#include "session/file_transfer_paths.hpp"

namespace lumaris::app {
namespace {

bool longerThan(const nlohmann::json& entry, const char* key, std::size_t limit) {
    const auto field = entry.find(key);
    // A missing or non-string field is not too long; judging it is left to FileEntry::fromJson.
    return field != entry.end() && field->is_string() && field->get_ref<const std::string&>().size() > limit;
}

// Measured before the entry becomes text of the UI, which would hold it at twice its size.
bool tooLong(const nlohmann::json& entry) {
    return entry.is_object() &&
           (longerThan(entry, "name", kListingNameLimit) || longerThan(entry, "path", kListingPathLimit));
}

}  // namespace

std::expected<FileListingPart, QString> readFileListingPart(std::string_view text) {
    // With exceptions off, malformed text yields a discarded value, which the object check below
    // turns away.
    const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object()) return std::unexpected(QStringLiteral("not a JSON object"));
    if (message.value("type", nlohmann::json()) != "list_response")
        return std::unexpected(QStringLiteral("not a list_response"));
    const auto entries = message.find("entries");
    if (entries == message.end() || !entries->is_array())
        return std::unexpected(QStringLiteral("list_response without entries"));
    FileListingPart part;
    part.entries.reserve(static_cast<qsizetype>(entries->size()));
    for (const auto& json : *entries) {
        if (tooLong(json)) {
            ++part.refused;
            continue;
        }
        auto entry = FileEntry::fromJson(json);
        if (!entry) return std::unexpected(entry.error());
        part.entries << std::move(*entry);
    }
    const auto more = message.find("more");
    // A missing or non-boolean `more` counts as false, which makes this the last part.
    part.more = more != message.end() && more->is_boolean() && more->get<bool>();
    if (const auto path = message.find("path"); path != message.end() && path->is_string()) {
        const QString text = QString::fromStdString(path->get<std::string>());
        if (isAcceptedListingPath(text)) part.path = text;
    }
    return part;
}

}  // namespace lumaris::app
