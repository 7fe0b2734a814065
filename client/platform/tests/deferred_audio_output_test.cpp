#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "deferred_audio_output.hpp"
#include "null_audio_output.hpp"

namespace lumaris::platform {
namespace {

using namespace std::chrono_literals;

// The choice waits for the test, as a slow audio server would keep it waiting: making the output
// must not, and everything asked of it afterwards is the chosen output's.
TEST(DeferredAudioOutputTest, IsMadeAtOnceAndServesAsTheOutputChosenLater) {
    const auto timers = std::make_shared<ManualTimerSource>(std::make_shared<ManualClock>());
    const auto chosen = std::make_shared<NullAudioOutput>(timers, "chosen by the test");
    std::promise<void> answer;
    const auto answered = answer.get_future().share();
    std::atomic<bool> choiceGaveUp = false;
    std::promise<std::string> told;

    DeferredAudioOutput output(
        [&]() -> std::shared_ptr<AudioOutput> {
            choiceGaveUp = answered.wait_for(5s) != std::future_status::ready;
            return chosen;
        },
        [&](const AudioOutput& output) { told.set_value(output.description()); });
    answer.set_value();

    EXPECT_EQ(output.description(), chosen->description());
    EXPECT_FALSE(choiceGaveUp) << "making the output waited for the choice";
    auto toldDescription = told.get_future();
    ASSERT_EQ(toldDescription.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(toldDescription.get(), chosen->description());
    const auto player = output.make_player(48'000, 2);
    ASSERT_TRUE(player->start_engine());
    EXPECT_TRUE(player->engine_running());
    player->stop_engine();
}

}  // namespace
}  // namespace lumaris::platform
