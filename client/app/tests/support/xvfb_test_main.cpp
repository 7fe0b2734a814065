#include <QApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "xvfb_display.hpp"
#include "xvfb_server.hpp"

namespace lumaris::app::testing {
namespace {

std::optional<QString> startedDisplay;

}  // namespace

const std::optional<QString>& xvfbDisplay() {
    return startedDisplay;
}

}  // namespace lumaris::app::testing

// The widget application on an X server of the program's own, so that windows, focus and input
// behave as on a desktop; offscreen (and every test skipped) without Xvfb.
int main(int argc, char** argv) {
    const bool listing = std::any_of(
        argv, argv + argc, [](const char* argument) { return std::string_view(argument) == "--gtest_list_tests"; });
    lumaris::testing::XvfbServer server;
    const auto display = listing ? std::nullopt : lumaris::testing::XvfbServer::start(server);
    if (display) {
        lumaris::app::testing::startedDisplay = QString::fromStdString(*display);
        setenv("DISPLAY", display->c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
    } else {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    int status = 0;
    {
        QApplication application(argc, argv);
        testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
    }
    return status;
}
