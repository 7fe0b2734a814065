#pragma once

#include <QString>

#include <optional>

namespace lumaris::app::testing {

// The display of the X server the test program started for itself, or nothing when Xvfb was not
// there (the program then runs offscreen and its tests skip).
const std::optional<QString>& xvfbDisplay();

}  // namespace lumaris::app::testing

// Skips the current test when there is no X server of its own.
#define LUMARIS_REQUIRE_XVFB()                                                         \
    do {                                                                               \
        if (!::lumaris::app::testing::xvfbDisplay()) GTEST_SKIP() << "Xvfb is needed"; \
    } while (false)
