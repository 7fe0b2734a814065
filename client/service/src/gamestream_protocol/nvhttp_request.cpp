/*
 * Stores decoded query values and wipes them before the map lets them go, on destruction and
 * before a move assignment replaces them.
 */
#include "gamestream_protocol/nvhttp_request.hpp"

namespace lumaris::service {

NvHttpQuery& NvHttpQuery::operator=(NvHttpQuery&& other) noexcept {
    if (this != &other) {
        // The old values are wiped while the map still owns them; the self-check keeps a self-move
        // from wiping live values.
        wipe_values();
        entries_ = std::move(other.entries_);
    }
    return *this;
}

NvHttpQuery::~NvHttpQuery() {
    wipe_values();
}

void NvHttpQuery::wipe_values() noexcept {
    for (auto& [key, value] : entries_) SecretString::wipe(value);
}

bool NvHttpQuery::insert(std::string key, std::string&& value) {
    if (entries_.contains(key)) return false;
    entries_.emplace(std::move(key), std::move(value));
    // Moving a short string may copy it, leaving its text behind in the source.
    SecretString::wipe(value);
    return true;
}

std::optional<std::string_view> NvHttpQuery::find(std::string_view key) const {
    const auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
}

std::optional<SecretString> NvHttpQuery::take(std::string_view key) {
    const auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    SecretString value(std::move(found->second));
    entries_.erase(found);
    return value;
}

}  // namespace lumaris::service
