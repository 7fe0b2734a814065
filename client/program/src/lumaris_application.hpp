#pragma once

#include <QApplication>

#include "engine/uncaught_errors.hpp"

namespace lumaris::program {

// The process's application object. An exception that escapes the handling of an event goes to
// the engine's error hooks instead of ending the process; without a hook it is printed. Main
// thread only.
class LumarisApplication final : public QApplication {
public:
    LumarisApplication(int& argc, char** argv);

    // The hooks of the running engine; none before it runs.
    void setUncaughtErrorHooks(const engine::UncaughtErrorHooks* hooks) { hooks_ = hooks; }

    bool notify(QObject* receiver, QEvent* event) override;

private:
    const engine::UncaughtErrorHooks* hooks_ = nullptr;
};

}  // namespace lumaris::program
