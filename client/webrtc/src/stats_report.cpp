/*
 * Looks up values inside one statistics record and records inside a report. Lookups that fail give
 * an empty optional, a null pointer or an empty list.
 */
#include "stats_report.hpp"

namespace lumaris::webrtc {

// Integers are converted to double; a string or boolean counts as no number.
std::optional<double> RtcStats::number(std::string_view key) const {
    const auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    if (const auto* integer = std::get_if<std::int64_t>(&found->second)) return static_cast<double>(*integer);
    if (const auto* real = std::get_if<double>(&found->second)) return *real;
    return std::nullopt;
}

std::optional<std::string> RtcStats::text(std::string_view key) const {
    const auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    if (const auto* string = std::get_if<std::string>(&found->second)) return *string;
    return std::nullopt;
}

// The pointers lead into the report's own list, so they must not outlive it.
std::vector<const RtcStats*> StatsReport::ofType(std::string_view type) const {
    std::vector<const RtcStats*> matching;
    for (const RtcStats& stats : stats_) {
        if (stats.type == type) matching.push_back(&stats);
    }
    return matching;
}

// Returns the first match, under the same lifetime rule.
const RtcStats* StatsReport::byId(std::string_view id) const {
    for (const RtcStats& stats : stats_) {
        if (stats.id == id) return &stats;
    }
    return nullptr;
}

}  // namespace lumaris::webrtc
