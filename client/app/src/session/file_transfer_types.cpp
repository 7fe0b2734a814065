/*
 * Converts directory entries between the host's JSON and FileEntry. Both directions use the same
 * keys; fromJson returns an error text for an entry it cannot use.
 */
#include "session/file_transfer_types.hpp"

namespace lumaris::app {

std::expected<FileEntry, QString> FileEntry::fromJson(const nlohmann::json& json) {
    if (!json.is_object()) return std::unexpected(QStringLiteral("entry is not an object"));
    const auto name = json.find("name");
    const auto path = json.find("path");
    const auto directory = json.find("is_directory");
    if (name == json.end() || !name->is_string() || path == json.end() || !path->is_string() ||
        directory == json.end() || !directory->is_boolean()) {
        return std::unexpected(QStringLiteral("entry lacks name, path or is_directory"));
    }
    FileEntry entry{QString::fromStdString(name->get<std::string>()), QString::fromStdString(path->get<std::string>()),
                    directory->get<bool>()};
    // A missing or null size keeps the default of `entry.size`, but any other non-integer, such as
    // 1.5 or "12", rejects the entry.
    if (const auto size = json.find("size"); size != json.end() && !size->is_null()) {
        if (!size->is_number_integer()) return std::unexpected(QStringLiteral("entry size is not an integer"));
        entry.size = size->get<std::int64_t>();
    }
    // The time is optional: a value that is not a string or not a valid ISO date leaves it unset
    // and the entry is still accepted.
    if (const auto modified = json.find("modified_time"); modified != json.end() && modified->is_string()) {
        const QDateTime time =
            QDateTime::fromString(QString::fromStdString(modified->get<std::string>()), Qt::ISODateWithMs);
        if (time.isValid()) entry.modifiedTime = time;
    }
    return entry;
}

nlohmann::ordered_json FileEntry::toJson() const {
    nlohmann::ordered_json json{
        {"name", name.toStdString()}, {"path", path.toStdString()}, {"is_directory", isDirectory}, {"size", size}};
    // An unknown time is left out and not written as null.
    if (modifiedTime) json["modified_time"] = modifiedTime->toString(Qt::ISODateWithMs).toStdString();
    return json;
}

}  // namespace lumaris::app
