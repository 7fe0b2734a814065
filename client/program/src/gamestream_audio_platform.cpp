#include "gamestream_audio_platform.hpp"

#include <QDebug>

#include "deferred_audio_output.hpp"
#include "timer_source.hpp"

namespace lumaris::program {

GameStreamAudioPlatform systemGameStreamAudioPlatform() {
    const auto timers = std::make_shared<platform::SystemTimerSource>();
    // Asking the audio server whether it answers may take its whole limit: the window does not
    // wait for that, only a player started before the choice is made does.
    auto output = std::make_shared<platform::DeferredAudioOutput>(
        [timers] { return platform::choose_audio_output(timers); },
        [](const platform::AudioOutput& chosen) {
            qInfo().noquote() << "GameStream audio output:" << QString::fromStdString(chosen.description());
        });
    return {
        .output = std::move(output),
        .dispatch = std::make_shared<platform::Dispatch>(timers),
        .postToMain = qtMainThreadPost(),
    };
}

}  // namespace lumaris::program
