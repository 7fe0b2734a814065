#pragma once

#include <QFileInfo>
#include <QString>

#include "gamestream_video_platform.hpp"

namespace lumaris::app::testing {

// The program's decoder platform with the built library's native receiver, as the program finds
// it in its bundle; a test program has no bundle to find it in.
inline program::GameStreamVideoPlatform bundledReceiverVideoPlatform() {
    program::GameStreamVideoPlatform platform = program::systemGameStreamVideoPlatform();
    platform.receiverBridge = [] {
        static const auto bridge = program::GameStreamVideoReceiverBridge::load(
            QFileInfo(QStringLiteral(LUMARIS_NATIVE_LIBRARY_PATH)).absolutePath());
        return bridge;
    };
    return platform;
}

}  // namespace lumaris::app::testing
