/*
 * Table-driven checks of how a directive string turns into per-target log decisions.
 * LogFilter::parse returns both a filter and the items it rejected, so a bad item costs only
 * itself and the rest still apply. Where no valid item covers a target, errors pass and warnings
 * do not.
 */
#include "log_filter.hpp"

#include <gtest/gtest.h>

namespace lumaris::service::log {
namespace {

TEST(LogFilter, DirectivesDecidePerTarget) {
    struct Case {
        const char* directives;
        Level level;
        const char* target;
        bool enabled;
    };
    // The rows pin the corner rules: a level may be written in upper case, a target entry outranks
    // the bare level, and it reaches submodules after ::, so lumaris_service=debug leaves
    // lumaris_service_other at the error default.
    const Case cases[] = {
        {"", Level::Error, "lumaris_native", true},
        {"", Level::Warn, "lumaris_native", false},
        {"debug", Level::Debug, "any::target", true},
        {"debug", Level::Trace, "any::target", false},
        {"WARN", Level::Warn, "x", true},
        {"info,lumaris_service=trace", Level::Trace, "lumaris_service::upnp", true},
        {"info,lumaris_service=trace", Level::Trace, "lumaris_native", false},
        {"info,lumaris_service=trace", Level::Info, "lumaris_native", true},
        {"lumaris_service=debug", Level::Debug, "lumaris_service_other", false},
        {"lumaris_service=debug", Level::Error, "lumaris_native", true},
        {"debug,lumaris_native::ffi=off", Level::Error, "lumaris_native::ffi", false},
        {"debug,lumaris_native::ffi=off", Level::Debug, "lumaris_native", true},
        {"off", Level::Error, "x", false},
    };
    for (const Case& c : cases) {
        const auto parsed = LogFilter::parse(c.directives);
        EXPECT_EQ(parsed.filter.enabled(c.level, c.target), c.enabled)
            << "'" << c.directives << "' " << level_name(c.level) << " " << c.target;
    }
}

TEST(LogFilter, InvalidItemsAreSkippedAndReported) {
    // Items are trimmed, blank ones vanish without a report, and rejected ones come back in input
    // order; the trailing debug still takes effect.
    const auto parsed = LogFilter::parse(" , loud ,=debug, a b=info, x=, debug ");
    EXPECT_EQ(parsed.rejected_items, (std::vector<std::string>{"loud", "=debug", "a b=info", "x="}));
    EXPECT_TRUE(parsed.filter.enabled(Level::Debug, "t"));

    const auto nothing_valid = LogFilter::parse("loud,noisy");
    EXPECT_EQ(nothing_valid.rejected_items.size(), 2u);
    EXPECT_TRUE(nothing_valid.filter.enabled(Level::Error, "t"));
    EXPECT_FALSE(nothing_valid.filter.enabled(Level::Warn, "t"));
}

}  // namespace
}  // namespace lumaris::service::log
