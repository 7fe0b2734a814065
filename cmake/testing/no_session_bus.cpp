// Test programs run without a session bus. With no address, libdbus (which SDL and Qt's
// accessibility bridge use) starts one by forking dbus-launch from the multi-threaded test
// process; under the sanitizers that child can spin for ever, before its exec, on an allocator lock
// that another thread held at the fork, while the parent holds libdbus's bus lock and waits on the
// child's pipe, and so does every later use of the bus. An address that fails at once keeps every
// user of the bus going without one. A bus the desktop already provides is used as it is.
#include <cstdlib>

namespace {

const bool noSessionBus = [] {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumaris-tests-have-no-session-bus", 0);
    return true;
}();

}  // namespace
