#include "gamestream_video_platform.hpp"

#include <QCoreApplication>
#include <QMetaObject>

#include "avcodec_video_decompression.hpp"
#include "timer_source.hpp"

namespace lumaris::program {

MainThreadPost qtMainThreadPost() {
    return [](std::function<void()> work) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
    };
}

GameStreamVideoPlatform systemGameStreamVideoPlatform() {
    return {
        .decompression = std::make_shared<platform::AvcodecVideoDecompression>(),
        .dispatch = std::make_shared<platform::Dispatch>(std::make_shared<platform::SystemTimerSource>()),
        .clock = std::make_shared<platform::SystemMonotonicClock>(),
        .budget = std::make_shared<GameStreamVideoSessionBudget>(),
        .postToMain = qtMainThreadPost(),
    };
}

}  // namespace lumaris::program
