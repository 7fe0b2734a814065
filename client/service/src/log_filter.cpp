/*
 * Parses a comma-separated directive string into a list of target and level pairs, then answers
 * whether a record of a given level and target passes. Parsing trims and validates each item,
 * keeping good ones in input order and reporting the rest. The check picks the most specific
 * directive covering the target and compares the record's level with it, relying on Level being
 * declared in rising severity.
 */
#include "log_filter.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "ascii_text.hpp"

namespace lumaris::service::log {
namespace {

// Names must be lower case, since parse_level lowers its input before comparing. Several spellings
// share a level, and "critical" becomes Error because Level has nothing above it but Off.
constexpr std::array<std::pair<std::string_view, Level>, 9> kLevelNames{{
    {"trace", Level::Trace},
    {"debug", Level::Debug},
    {"info", Level::Info},
    {"warn", Level::Warn},
    {"warning", Level::Warn},
    {"error", Level::Error},
    {"err", Level::Error},
    {"off", Level::Off},
    {"critical", Level::Error},
}};

bool is_valid_target(std::string_view target) {
    if (target.empty()) return false;
    // The unsigned char parameter matters: std::isalnum is undefined for negative values, which a
    // plain char can hold.
    return std::ranges::all_of(target, [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '_' || c == ':' || c == '.' || c == '-';
    });
}

// A target covers itself and every target nested below it with "::".
bool covers(std::string_view directive_target, std::string_view target) {
    // An empty directive target comes from a bare level and applies everywhere.
    if (directive_target.empty()) return true;
    if (!target.starts_with(directive_target)) return false;
    const auto rest = target.substr(directive_target.size());
    // Requiring "::" after the prefix keeps "lumaris_native" from covering "lumaris_native2",
    // whose rest is "2".
    return rest.empty() || rest.starts_with("::");
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
        case Level::Off: return "OFF";
    }
    return "OFF";
}

std::optional<Level> parse_level(std::string_view text) {
    std::string lower(trim_ascii_space(text));
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [name, level] : kLevelNames) {
        if (name == lower) return level;
    }
    return std::nullopt;
}

// "info, lumaris_service=debug" yields {"", Info} and {"lumaris_service", Debug}. A debug record
// for "lumaris_service::gamestream" then passes, as the 15-character target beats the empty one,
// while a debug record for an unrelated target meets Info and is dropped.
LogFilter::ParseResult LogFilter::parse(std::string_view directives) {
    ParseResult result;
    while (!directives.empty()) {
        const auto comma = directives.find(',');
        const auto raw_item = directives.substr(0, comma);
        // Without a comma the rest becomes empty, which ends the loop.
        directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);

        const auto item = trim_ascii_space(raw_item);
        if (item.empty()) continue;

        const auto equals = item.find('=');
        if (equals == std::string_view::npos) {
            // An item without "=" must be a level; a lone target name falls through to the
            // rejected items.
            if (auto level = parse_level(item)) {
                result.filter.directives_.push_back({"", *level});
                continue;
            }
        } else {
            const auto target = trim_ascii_space(item.substr(0, equals));
            // Splitting at the first "=" makes "a=b=debug" fail, because "b=debug" is no level. An
            // item like "=debug" fails on its empty target.
            const auto level = parse_level(item.substr(equals + 1));
            if (level && is_valid_target(target)) {
                result.filter.directives_.push_back({std::string(target), *level});
                continue;
            }
        }
        result.rejected_items.emplace_back(item);
    }
    if (result.filter.directives_.empty()) result.filter.directives_.push_back({"", Level::Error});
    return result;
}

bool LogFilter::enabled(Level level, std::string_view target) const {
    // Off is a threshold, not a severity a record can have; without this test it would compare
    // above every level.
    if (level == Level::Off) return false;
    const Directive* best = nullptr;
    for (const auto& directive : directives_) {
        if (!covers(directive.target, target)) continue;
        // With ">=" the later of two equally long matches wins, so "info,debug" behaves as
        // "debug".
        if (best == nullptr || directive.target.size() >= best->target.size()) best = &directive;
    }
    // Only target directives were given and none covers this target: errors still pass.
    const Level threshold = best != nullptr ? best->level : Level::Error;
    return threshold != Level::Off && level >= threshold;
}

}  // namespace lumaris::service::log
