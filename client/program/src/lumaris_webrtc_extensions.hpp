#pragma once

#include <QString>

namespace lumaris::program {

// Installs, once per process and before the first window, what the program adds to the WebRTC
// engine: the screen-capture bridge of its plugin (capture health bound from the copy of
// liblumaris_native in `frameworksDirectory` that App loads) and the guarded H.264 encoder.
void installLumarisWebRtcExtensions(const QString& frameworksDirectory);

}  // namespace lumaris::program
