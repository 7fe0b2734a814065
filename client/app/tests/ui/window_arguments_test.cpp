/*
 * Checks how command line arguments decide between a main and a secondary window, and the log line
 * that describes the decision. Each row of one table goes through the parser, and the parsed
 * result then goes through the describer together with the same arguments.
 */
#include <gtest/gtest.h>

#include "ui/window_arguments.hpp"

namespace lumaris::app {
namespace {

// A bare monitor argument still makes the window secondary, but a blank target counts as none.
// With several targets the last one that is not blank wins: "a" then "b" gives "b", while "a" then
// an empty one keeps "a". Near misses such as --new-windows or a single dash change nothing.
TEST(WindowArguments, OnlyTheTwoWindowArgumentsMakeASecondaryWindow) {
    const struct {
        QStringList arguments;
        bool secondary;
        std::optional<QString> target;
        QString line;
    } cases[] = {
        {{}, false, std::nullopt, QStringLiteral("Window mode: secondary=false monitorTarget=(none) args=[]")},
        {{QStringLiteral("--new-window")},
         true,
         std::nullopt,
         QStringLiteral("Window mode: secondary=true monitorTarget=(none) args=[--new-window]")},
        {{QStringLiteral("--monitor-window=   ")},
         true,
         std::nullopt,
         QStringLiteral("Window mode: secondary=true monitorTarget=(none) args=[--monitor-window=   ]")},
        {{QStringLiteral("--monitor-window= 123456789 ")},
         true,
         QStringLiteral("123456789"),
         QStringLiteral("Window mode: secondary=true monitorTarget=123456789 args=[--monitor-window= 123456789 ]")},
        {{QStringLiteral("--monitor-window=a"), QStringLiteral("--verbose"), QStringLiteral("--monitor-window=b")},
         true,
         QStringLiteral("b"),
         QStringLiteral("Window mode: secondary=true monitorTarget=b args=[--monitor-window=a, --verbose, "
                        "--monitor-window=b]")},
        {{QStringLiteral("--monitor-window=a"), QStringLiteral("--monitor-window=")},
         true,
         QStringLiteral("a"),
         QStringLiteral("Window mode: secondary=true monitorTarget=a args=[--monitor-window=a, --monitor-window=]")},
        {{QStringLiteral("--new-windows"), QStringLiteral("-monitor-window=x")},
         false,
         std::nullopt,
         QStringLiteral("Window mode: secondary=false monitorTarget=(none) args=[--new-windows, -monitor-window=x]")},
    };
    // The log line doubles as the failure message, since it names the row's arguments. It quotes
    // them untrimmed, although the target is trimmed.
    for (const auto& c : cases) {
        const WindowArguments window = parseSecondaryWindowArgs(c.arguments);
        EXPECT_EQ(window.isSecondaryWindow, c.secondary) << c.line.toStdString();
        EXPECT_EQ(window.monitorWindowTarget, c.target) << c.line.toStdString();
        EXPECT_EQ(describeWindowMode(window, c.arguments), c.line);
    }
}

}  // namespace
}  // namespace lumaris::app
