/*
 * Sets environment variables, builds the default platform with make_default_platform and checks
 * which services it offers. DISPLAY and the variable named by kSyntheticDisplayVariable decide the
 * outcome between them: no usable X display, or a synthetic display on request. Each setting is
 * held by a ScopedVariable, which has to be in place before make_default_platform is called.
 */
#include "platform_services.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scoped_variable.hpp"

namespace lumaris::platform {
namespace {

using testing::ScopedVariable;

TEST(DefaultPlatform, WithoutAnXDisplayCaptureAndInputFailAndSayWhy) {
    struct Case {
        const char* display;
        std::string reason;
    };
    // A null or an empty DISPLAY gives the same message; a name that cannot be opened is repeated
    // in its message.
    const Case cases[] = {
        {nullptr, "Screen capture and input injection are unavailable: no X display (DISPLAY is not set)"},
        {"", "Screen capture and input injection are unavailable: no X display (DISPLAY is not set)"},
        {":4711",
         "Screen capture and input injection are unavailable: the X display :4711 cannot be opened with XTEST"},
    };
    // Null here means the synthetic display is not asked for. It stands outside the loop so that
    // it holds for each case.
    const ScopedVariable real_session(kSyntheticDisplayVariable, nullptr);
    for (const auto& c : cases) {
        const ScopedVariable display("DISPLAY", c.display);
        const auto services = make_default_platform();
        EXPECT_EQ(services.session_unavailable, c.reason);
        // The service objects exist even without a session and answer with nothing: an empty list,
        // 0 as the main display, and no event source.
        EXPECT_TRUE(services.displays->displays().empty()) << "no test picture stands in";
        EXPECT_EQ(services.displays->main_display(), 0u);
        EXPECT_FALSE(services.events->create_source(SourceState::HidSystem)) << "input reaches nothing silently";
    }
}

TEST(DefaultPlatform, TheSyntheticDisplayIsThereOnlyWhenAskedFor) {
    // With no X display in reach for the whole test, a session can come only from the synthetic
    // display.
    const ScopedVariable display("DISPLAY", nullptr);
    // Only the exact value "1" turns the synthetic display on; other values, even "yes", leave the
    // session unavailable.
    for (const char* value : {"0", "yes", ""}) {
        const ScopedVariable synthetic(kSyntheticDisplayVariable, value);
        EXPECT_TRUE(make_default_platform().session_unavailable) << value;
    }
    const ScopedVariable synthetic(kSyntheticDisplayVariable, "1");
    const auto services = make_default_platform();
    EXPECT_FALSE(services.session_unavailable);
    EXPECT_EQ(services.displays->displays().size(), 1u);
    EXPECT_TRUE(services.events->create_source(SourceState::HidSystem));
}

// The encoders a host may offer: a real session counts as hardware only those that keep a
// hardware encoder's pace on a busy machine, which libx265 does not at 1080p; the synthetic machine
// of the tests has both.
TEST(DefaultPlatform, CountsAsHardwareOnlyTheEncodersThatKeepAHardwarePace) {
    // Lists the names of the hardware encoders in the order the platform reports them, so the
    // comparisons below check that order too. A result of 0 from copy_encoder_list is success.
    const auto hardware = [](const PlatformServices& services) {
        std::vector<EncoderListEntry> encoders;
        EXPECT_EQ(services.compression->copy_encoder_list(encoders), 0);
        std::vector<std::string> names;
        for (const auto& encoder : encoders) {
            if (encoder.hardware_accelerated) names.push_back(encoder.name);
        }
        return names;
    };
    {
        // The inner block ends these two settings before the synthetic display is asked for.
        // DISPLAY is null here, so the encoder list does not depend on having a screen.
        const ScopedVariable display("DISPLAY", nullptr);
        const ScopedVariable real_session(kSyntheticDisplayVariable, nullptr);
        EXPECT_EQ(hardware(make_default_platform()), std::vector<std::string>{"libx264"});
    }
    const ScopedVariable synthetic(kSyntheticDisplayVariable, "1");
    EXPECT_EQ(hardware(make_default_platform()), (std::vector<std::string>{"libx264", "libx265"}));
}

}  // namespace
}  // namespace lumaris::platform
