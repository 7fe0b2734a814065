#pragma once

#include <exception>
#include <functional>

class QObject;

namespace lumaris::engine {

// An exception that escaped the handling of one event, and the object the event was sent to.
struct UncaughtEventError {
    std::exception_ptr error;
    const QObject* receiver = nullptr;
};

// Where the program hands exceptions that escape event handling, as the engine hands its errors
// to the framework's and the platform's hooks: errors of widget events go to the framework hook,
// those of every other event (timers, sockets, queued calls, channel handlers) to the platform
// hook. App installs both at start. Main thread only.
class UncaughtErrorHooks {
public:
    using Hook = std::function<void(const UncaughtEventError& error)>;

    void setFrameworkHook(Hook hook) { framework_ = std::move(hook); }
    void setPlatformHook(Hook hook) { platform_ = std::move(hook); }

    // False when no hook is installed for the error's kind: the caller presents it itself.
    bool dispatch(const UncaughtEventError& error) const;

private:
    Hook framework_;
    Hook platform_;
};

}  // namespace lumaris::engine
