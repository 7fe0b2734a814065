#pragma once

#include <string>
#include <vector>

namespace lumaris::webrtc::testing {

// The files of the GStreamer plugins that this process has loaded so far.
std::vector<std::string> loadedPluginFiles();

// The files of the plugins that playing sound through an element of `factory` may load: its own
// and, for the automatic audio sink, that of every audio sink it may pick on a computer with this
// one's plugins. Loads none of them.
std::vector<std::string> audioOutputPluginFiles(const std::string& factory);

}  // namespace lumaris::webrtc::testing
