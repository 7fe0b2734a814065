#pragma once

#include "scripted_gamestream_host.hpp"

namespace lumaris::app::testing {

// Makes the program's side of the host channel answer every host command from the real native
// host of liblumaris_native (opened in this process on the synthetic display), as the program
// relays them. False when the library cannot be opened.
bool relayToNativeHost(ScriptedGameStreamHost& host);

}  // namespace lumaris::app::testing
