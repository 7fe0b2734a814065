/*
 * Assembles the services that video decoding runs on and supplies the way onto the Qt main thread.
 * The receiver library is not touched until receiverBridge is first called.
 */
#include "gamestream_video_platform.hpp"

#include <QCoreApplication>
#include <QMetaObject>

#include <mutex>

#include "avcodec_video_decompression.hpp"
#include "gamestream_host_native_bridge.hpp"
#include "timer_source.hpp"

namespace lumaris::program {

MainThreadPost qtMainThreadPost() {
    return [](std::function<void()> work) {
        // Queued even when the caller is already on the main thread, so work never runs inside the
        // posting call. The application object is looked up at each post, not when the function is
        // made.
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
        .receiverBridge =
            [] {
                // A failed load is final for the process.
                static std::once_flag loaded;
                static std::shared_ptr<const GameStreamVideoReceiverBridge> bridge;
                // Callers that arrive during the load wait for it and then share its result,
                // including a null one.
                std::call_once(loaded,
                               [] { bridge = GameStreamVideoReceiverBridge::load(bundleFrameworksDirectory()); });
                return bridge;
            },
    };
}

}  // namespace lumaris::program
