#include "program_main.hpp"

#include <QStandardPaths>
#include <QStringList>

#include <cstdio>
#include <optional>

#include "app_delegate.hpp"
#include "environment_trust.hpp"
#include "gamestream_host_native_bridge.hpp"
#include "host_command_queue.hpp"
#include "lumaris_application.hpp"
#include "lumaris_webrtc_extensions.hpp"
#include "main_flutter_window.hpp"
#include "process_memory.hpp"
#include "profile_instance_lock.hpp"
#include "reopen_relay.hpp"
#include "termination_signals.hpp"
#include "timer_source.hpp"

namespace lumaris::program {
namespace {

// How long a launch waits for the profile's main instance to take its reopen request: that
// instance may have just started, and takes requests once its window is up.
constexpr auto kRunningInstanceWait = std::chrono::seconds(30);

// The arguments exactly as the process got them; the application object removes its own.
QStringList processArguments(int argc, char** argv) {
    QStringList arguments;
    for (int index = 0; index < argc; ++index) arguments.append(QString::fromLocal8Bit(argv[index]));
    return arguments;
}

// The launch was for the profile's running instance, which now shows its window again.
int relayedToRunningInstance(const QString& relayName) {
    if (ReopenRelay::waitForRunningInstance(relayName, kRunningInstanceWait)) return 0;
    std::fprintf(stderr, "Lumaris Remote already runs on this profile and did not answer\n");
    return 1;
}

}  // namespace

int applicationMain(int argc, char** argv, AppEntrypoint entrypoint, SecondaryWindowTest opensSecondaryWindow) {
    platform::boundAllocatorArenas();
    const QStringList arguments = processArguments(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrix"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("kestrix.com"));
    QCoreApplication::setApplicationName(QStringLiteral("Lumaris Remote"));
    LumarisApplication application(argc, argv);
    trustCertificatesFromEnvironment();

    // Secondary windows are processes of their own; every other launch is the profile's one main
    // instance, or reopens it.
    const bool mainInstance = !opensSecondaryWindow(arguments.mid(1));
    const QString profile = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    const QString relayName = ReopenRelay::nameFor(profile);
    std::optional<ProfileInstanceLock> profileLock;
    // Listens from the start, so that another launch finds this instance at once; a request that
    // comes before the window exists has nothing to bring back, as the window is about to show.
    std::function<void()> reopen;
    std::unique_ptr<ReopenRelay> relay;
    if (mainInstance) {
        profileLock.emplace(profile);
        if (!profileLock->acquired()) return relayedToRunningInstance(relayName);
        relay = std::make_unique<ReopenRelay>(relayName, [&reopen] {
            if (reopen) reopen();
        });
        if (relay->start() == ReopenRelay::Start::AnsweredElsewhere) return 0;
    }

    installLumarisWebRtcExtensions(bundleFrameworksDirectory());
    // The queue's tasks use the bridge, so the queue goes first.
    MacOSGameStreamHostNativeBridge host(frameworksHostCommandLoader(bundleFrameworksDirectory()));
    HostCommandQueue commands;
    platform::SystemTimerSource commandDeadlines;
    AppDelegate delegate(application, commands, host);
    reopen = [&delegate] { delegate.applicationShouldHandleReopen(); };
    const TerminationSignals terminationSignals;

    MainFlutterWindow window(std::move(entrypoint), std::chrono::steady_clock::now, systemGameStreamVideoPlatform(),
                             HostCommandRoute{commands, host, &commandDeadlines}, systemGameStreamAudioPlatform());
    window.awakeFromNib(arguments);
    application.setUncaughtErrorHooks(&window.engineViewController()->engine().uncaughtErrorHooks());
    const int status = QApplication::exec();
    application.setUncaughtErrorHooks(nullptr);
    return status;
}

}  // namespace lumaris::program
