#include "gamestream_audio_platform.hpp"

#include <QDebug>

#include "timer_source.hpp"

namespace lumaris::program {

GameStreamAudioPlatform systemGameStreamAudioPlatform() {
    const auto timers = std::make_shared<platform::SystemTimerSource>();
    auto output = platform::choose_audio_output(timers);
    qInfo().noquote() << "GameStream audio output:" << QString::fromStdString(output->description());
    return {
        .output = std::move(output),
        .dispatch = std::make_shared<platform::Dispatch>(timers),
        .postToMain = qtMainThreadPost(),
    };
}

}  // namespace lumaris::program
