#include "program_main.hpp"

#include <QStandardPaths>
#include <QStringList>

#include "app_delegate.hpp"
#include "environment_trust.hpp"
#include "gamestream_host_native_bridge.hpp"
#include "host_command_deadlines.hpp"
#include "host_command_queue.hpp"
#include "lumaris_application.hpp"
#include "lumaris_webrtc_extensions.hpp"
#include "main_flutter_window.hpp"
#include "process_memory.hpp"
#include "reopen_relay.hpp"
#include "termination_signals.hpp"

namespace lumaris::program {
namespace {

constexpr auto kReopenRequestLimit = std::chrono::seconds(2);

// The arguments exactly as the process got them; the application object removes its own.
QStringList processArguments(int argc, char** argv) {
    QStringList arguments;
    for (int index = 0; index < argc; ++index) arguments.append(QString::fromLocal8Bit(argv[index]));
    return arguments;
}

}  // namespace

int applicationMain(int argc, char** argv, AppEntrypoint entrypoint) {
    platform::boundAllocatorArenas();
    const QStringList arguments = processArguments(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrix"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("kestrix.com"));
    QCoreApplication::setApplicationName(QStringLiteral("Lumaris Remote"));
    LumarisApplication application(argc, argv);
    trustCertificatesFromEnvironment();

    // Secondary windows (launched with arguments) are processes of their own.
    const bool plainLaunch = arguments.size() <= 1;
    const QString relayName = ReopenRelay::nameFor(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation));
    if (plainLaunch && ReopenRelay::askRunningInstance(relayName, kReopenRequestLimit)) return 0;

    installLumarisWebRtcExtensions(bundleFrameworksDirectory());
    // The queue's tasks use the bridge, so the queue goes first.
    MacOSGameStreamHostNativeBridge host(frameworksHostCommandLoader(bundleFrameworksDirectory()));
    HostCommandQueue commands;
    HostCommandDeadlines commandDeadlines;
    AppDelegate delegate(application, commands, host);
    const TerminationSignals terminationSignals;
    std::unique_ptr<ReopenRelay> relay;
    if (plainLaunch) {
        relay = std::make_unique<ReopenRelay>(relayName, [&delegate] { delegate.applicationShouldHandleReopen(); });
    }

    MainFlutterWindow window(std::move(entrypoint), std::chrono::steady_clock::now, systemGameStreamVideoPlatform(),
                             HostCommandRoute{commands, host, &commandDeadlines}, systemGameStreamAudioPlatform());
    window.awakeFromNib(arguments);
    application.setUncaughtErrorHooks(&window.engineViewController()->engine().uncaughtErrorHooks());
    const int status = QApplication::exec();
    application.setUncaughtErrorHooks(nullptr);
    return status;
}

}  // namespace lumaris::program
