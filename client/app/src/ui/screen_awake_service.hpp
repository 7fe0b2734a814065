#pragma once

#include <QCoroTask>

#include <optional>

#include "core/log_service.hpp"
#include "engine/binary_messenger.hpp"

namespace lumaris::app {

// Asks the program to keep the display awake on "lumaris_remote/screen_awake". One last
// requested value for the process: a value equal to it is not asked for again, even when asking
// failed (this program has no handler for the channel, so every change prints that the native
// side is unavailable). UI thread only.
class ScreenAwakeService {
public:
    static QCoro::Task<> setEnabled(engine::BinaryMessenger messenger, bool enabled,
                                    ConsoleWriter print = printToConsole);
    static std::optional<bool> lastRequested();
    // Forgets the last value (between tests).
    static void resetForTesting();
};

}  // namespace lumaris::app
