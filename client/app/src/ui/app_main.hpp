#pragma once

#include <QNetworkAccessManager>
#include <QPointer>
#include <QString>

#include <memory>

#include "core/clock.hpp"
#include "core/crash_reporter.hpp"
#include "core/crash_service.hpp"
#include "core/file_preference_store.hpp"
#include "core/log_service.hpp"
#include "core/qt_log_routing.hpp"
#include "host/native_bridge.hpp"
#include "ui/app_container.hpp"
#include "ui/desktop_window.hpp"
#include "ui/engine_binding.hpp"
#include "ui/host_services.hpp"
#include "ui/lumaris_remote_app.hpp"
#include "ui/viewer_services.hpp"
#include "ui/window_arguments.hpp"

namespace lumaris::app {

// Where App keeps its files and finds the native library.
struct EntryPointOptions {
    // The daily log files: "logs" under the application-support directory.
    QString logsDirectory;
    QString preferencesPath;
    // The directories above those two that the user chose, as for openOwnDirectory: the folders
    // below them are the program's own and never reached through a link. Empty: their parents.
    QString logsTrusted = {};
    QString preferencesTrusted = {};
    QString nativeLibraryPath;
    ConsoleWriter console = printToConsole;
    // Ends the process's event loop with a status (a closed secondary window); Qt's own exit when absent.
    std::function<void(int status)> exitProcess;
};

// The application's own directories, and the library in the program's bundle.
EntryPointOptions defaultEntryPointOptions();

// App's entry point and the composition root it builds: the log, the crash reporter, the native
// library, the provider container, the window's behaviour and the root. Start-up runs in a
// guarded zone: an error ends it at the failing step and goes to the crash reporter; only the
// native library may fail without ending it. Lives on the UI thread for as long as the engine.
class AppMain {
public:
    static std::unique_ptr<AppMain> main(EngineBinding binding, EntryPointOptions options = defaultEntryPointOptions());
    ~AppMain();
    AppMain(const AppMain&) = delete;
    AppMain& operator=(const AppMain&) = delete;

    // Null until start-up got to the root (and when it ended before).
    LumarisRemoteApp* root() const { return root_; }
    const WindowArguments& windowArguments() const { return window_; }

private:
    AppMain(EngineBinding binding, EntryPointOptions options);

    void run();
    void initializeNativeLibrary();
    void reportUncaught(std::exception_ptr error);

    const EngineBinding binding_;
    const EntryPointOptions options_;
    SystemClock clock_;
    DesktopSessionExitDispatcher exitDispatcher_{clock_};
    LogService log_;
    WindowArguments window_;
    std::unique_ptr<QtLogRouting> logRouting_;
    std::unique_ptr<FilePreferenceStore> store_;
    QNetworkAccessManager crashNetwork_;
    std::unique_ptr<CrashService> crashService_;
    std::unique_ptr<CrashReporter> crashReporter_;
    NativeBridge native_;
    std::unique_ptr<AppContainer> container_;
    // Main windows only: secondary windows never host.
    std::unique_ptr<HostServices> hosting_;
    // Uses the container's services, so it goes first.
    std::unique_ptr<ViewerServices> viewer_;
    std::unique_ptr<DesktopWindow> desktopWindow_;
    QPointer<LumarisRemoteApp> root_;
};

}  // namespace lumaris::app
