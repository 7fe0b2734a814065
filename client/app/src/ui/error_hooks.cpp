/*
 * Turns uncaught exceptions into text for the console and the crash reporter. describeFailure
 * makes the text, and a fixed context string tells the three routes' reports apart; the framework
 * route also names the receiving object. Where an error goes to both places, the console comes
 * first.
 */
#include "ui/error_hooks.hpp"

#include "core/task_start.hpp"

namespace lumaris::app {

// With a null `reporter` the console lines are the sole trace of the error.
void reportGuardedZoneError(std::exception_ptr error, CrashReporter* reporter, const ConsoleWriter& console) {
    const QString text = describeFailure(error);
    // C++ exceptions carry no stack.
    console(QStringLiteral("Unhandled error: ") + text);
    console(QStringLiteral("Stack trace: "));
    if (reporter != nullptr) reporter->report(text, std::nullopt, QString::fromLatin1(kGuardedZoneContext));
}

void installFrameworkErrorHook(engine::UncaughtErrorHooks& hooks, CrashReporter& reporter, ConsoleWriter console) {
    hooks.setFrameworkHook([&reporter, console = std::move(console)](const engine::UncaughtEventError& error) {
        const QString text = describeFailure(error.error);
        const QString node = describeContextNode(error.receiver);
        console(QStringLiteral("Exception caught by the widget framework: ") + text + QStringLiteral(" (") + node +
                u')');
        reporter.report(text, std::nullopt, QString::fromLatin1(kFrameworkHookContext) + node);
    });
}

void installPlatformErrorHook(engine::UncaughtErrorHooks& hooks, CrashReporter& reporter) {
    hooks.setPlatformHook([&reporter](const engine::UncaughtEventError& error) {
        reporter.report(describeFailure(error.error), std::nullopt, QString::fromLatin1(kPlatformHookContext));
    });
}

// A QPushButton whose object name is ok gives `QPushButton("ok")`; without an object name the
// class stands alone.
QString describeContextNode(const QObject* node) {
    if (node == nullptr) return QStringLiteral("null");
    QString description = QString::fromLatin1(node->metaObject()->className());
    if (!node->objectName().isEmpty()) description += QStringLiteral("(\"%1\")").arg(node->objectName());
    return description;
}

}  // namespace lumaris::app
