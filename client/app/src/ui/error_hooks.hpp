#pragma once

#include <QObject>
#include <QString>

#include <exception>

#include "core/crash_reporter.hpp"
#include "core/log_service.hpp"
#include "engine/uncaught_errors.hpp"

namespace lumaris::app {

// The crash reports' contexts, one per place an uncaught error is caught.
inline constexpr char kGuardedZoneContext[] = "Guarded zone: uncaught error";
inline constexpr char kFrameworkHookContext[] = "Framework error hook: ";
inline constexpr char kPlatformHookContext[] = "Platform dispatcher error hook: uncaught error";

// The guarded zone's handler: prints the error and its stack, then starts a crash report without
// waiting for it (when the reporter exists yet).
void reportGuardedZoneError(std::exception_ptr error, CrashReporter* reporter, const ConsoleWriter& console);

// The framework hook takes errors of widget events: it prints them the framework's way, then
// reports them with the widget they were for. The platform hook takes every other event's error
// and reports it as handled. The reporter must outlive the hooks.
void installFrameworkErrorHook(engine::UncaughtErrorHooks& hooks, CrashReporter& reporter, ConsoleWriter console);
void installPlatformErrorHook(engine::UncaughtErrorHooks& hooks, CrashReporter& reporter);

// The object an error came from, as the report names it: its class and object name, or "null".
QString describeContextNode(const QObject* node);

}  // namespace lumaris::app
