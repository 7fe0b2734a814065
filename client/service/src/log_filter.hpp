#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaris::service::log {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

std::string_view level_name(Level level);
std::optional<Level> parse_level(std::string_view text);

// Directives in the logging library's grammar: comma-separated items, each either a
// level ("debug") or a target with a level ("lumaris_native::ffi=trace"). A target
// directive also covers the targets nested under it ("lumaris_native" covers
// "lumaris_native::ffi"); the longest matching target wins over the bare level.
class LogFilter {
public:
    struct ParseResult;

    // Empty items are skipped; items that do not parse are skipped and listed in the
    // result so the caller can warn. Without any valid item, only errors pass.
    static ParseResult parse(std::string_view directives);

    bool enabled(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;  // empty: applies to every target
        Level level;
    };
    std::vector<Directive> directives_;
};

struct LogFilter::ParseResult {
    LogFilter filter;
    std::vector<std::string> rejected_items;
};

}  // namespace lumaris::service::log
