#pragma once

#include <QString>

#include "program_instance.hpp"

namespace lumaris::program::testing {

// Chooses the connection mode `mode` ("auto" or "webrtc") on the settings screen of
// `viewer`, reached from its home screen's app bar, and goes back. The settings screen lays its
// tiles out at fixed heights in a window that fills the screen. False (with a test failure) when
// the mode was not stored.
bool chooseConnectionMode(ProgramInstance& viewer, const QString& mode);

}  // namespace lumaris::program::testing
