/*
 * Starts the application in one fixed order and takes it down again. Start-up brings up the log,
 * the preference store, crash reporting and the native library, then the viewer services and the
 * container, host mode for a main window, the window's behaviour and last the root widget. Later
 * steps take references or raw pointers to what earlier steps made, so the order of the steps and
 * of the members that hold them must stay in agreement. An exception stops start-up where it is
 * thrown and leaves the object half built, which the destructor allows for.
 */
#include "ui/app_main.hpp"

#include <QLayout>
#include <QSysInfo>
#include <QVBoxLayout>

#include <stdexcept>

#include "core/off_loop.hpp"
#include "core/service_urls.hpp"
#include "ui/error_hooks.hpp"
#include "ui/host_facilities.hpp"
#include "ui/program_directories.hpp"

namespace lumaris::app {
namespace {

const QString kMain = QStringLiteral("Main");
const QString kNativeBridgeContext = QStringLiteral("NativeBridge initialization");

}  // namespace

// Leaves the console writer and the exit function at their defaults; a data path of /x/data puts
// the log files in /x/data/logs.
EntryPointOptions defaultEntryPointOptions() {
    const ProgramDirectories directories = programDirectories();
    return {
        .logsDirectory = directories.data.path + QStringLiteral("/logs"),
        .preferencesPath = directories.configuration.path + QStringLiteral("/preferences.json"),
        .logsTrusted = directories.data.trusted,
        .preferencesTrusted = directories.configuration.trusted,
        .nativeLibraryPath = bundledNativeLibraryPath(),
    };
}

// Returns an object even when start-up threw, never null. What was built before the failing step
// stays alive with it, and root() tells the caller whether the widgets were reached.
std::unique_ptr<AppMain> AppMain::main(EngineBinding binding, EntryPointOptions options) {
    std::unique_ptr<AppMain> app(new AppMain(std::move(binding), std::move(options)));
    try {
        app->run();
    } catch (...) {
        app->reportUncaught(std::current_exception());
    }
    return app;
}

// The parameters are moved from first, so the log and the native bridge read the member options_,
// which is declared, and therefore initialised, before them.
AppMain::AppMain(EngineBinding binding, EntryPointOptions options)
    : binding_(std::move(binding)),
      options_(std::move(options)),
      log_(clock_, {.logsDirectory = options_.logsDirectory,
                    .trustedDirectory = options_.logsTrusted,
                    .console = options_.console}),
      native_(options_.nativeLibraryPath) {}

AppMain::~AppMain() {
    // The widgets first: they use everything below. The view may have taken them already.
    if (container_) container_->markApplicationEnding();
    // Through the QPointer this is null when the view has already deleted its child, or when
    // start-up never got here; deleting null does nothing.
    delete root_;
    // Ends host mode's waits on signaling while host mode still exists, not after it has gone.
    if (hosting_) container_->signaling().dispose();
    // The hooks were installed with the crash reporter, which is destroyed with the members after
    // this body, so they are emptied while it still exists.
    if (binding_.errorHooks != nullptr) {
        binding_.errorHooks->setFrameworkHook({});
        binding_.errorHooks->setPlatformHook({});
    }
}

void AppMain::run() {
    log_.initialize();
    log_.info(kMain, QStringLiteral("Application starting..."));
    window_ = parseSecondaryWindowArgs(binding_.arguments);
    log_.info(kMain, describeWindowMode(window_, binding_.arguments));

    logRouting_ = std::make_unique<QtLogRouting>(log_);
    log_.info(kMain, QStringLiteral("Logging system initialized"));

    // A failure here throws before the crash reporter is made, so reportUncaught passes on a null
    // reporter.
    auto store = FilePreferenceStore::open(options_.preferencesPath, options_.preferencesTrusted);
    if (!store) throw std::runtime_error("Cannot open the preference store: " + store.error().toStdString());
    store_ = std::move(*store);
    crashService_ = std::make_unique<CrashService>(*store_, crashNetwork_, clock_, buildServiceUrlConfig());
    crashReporter_ = std::make_unique<CrashReporter>(log_, clock_, *crashService_);
    if (binding_.errorHooks != nullptr)
        installFrameworkErrorHook(*binding_.errorHooks, *crashReporter_, options_.console);

    initializeNativeLibrary();

    viewer_ = std::make_unique<ViewerServices>(
        ViewerServicesParts{.native = &native_, .nativeLibraryPath = options_.nativeLibraryPath});
    // Holds references to the store, clock and log, which are declared earlier and so outlive the
    // container.
    container_ = std::make_unique<AppContainer>(AppContainer::Parts{
        .store = *store_,
        .clock = clock_,
        .log = log_,
        .window = window_,
        .reportUncaught = [this](std::exception_ptr error) { reportUncaught(std::move(error)); },
        .connector = viewer_.get(),
        .checkHostFacilities = [] { return offLoop([] { return checkHostFacilities(); }); },
        .remoteSessions = viewer_.get(),
        .exitDispatcher = &exitDispatcher_,
        .messenger = binding_.messenger,
        .textures = binding_.textures,
        .exitProcess = options_.exitProcess,
        .viewerSessions = [this](const QString& sessionId) { return &viewer_->viewerSession(sessionId); },
    });
    // The container needs the viewer services as its connector and the viewer services need the
    // container, so the second half of the link is made once both exist.
    viewer_->attach(*container_);
    if (!window_.isSecondaryWindow) {
        // Asking the container for signaling also creates the sign-in state, which starts
        // restoring the stored session. In a main window that happens here, before any widget
        // exists.
        hosting_ = std::make_unique<HostServices>(HostServicesParts{
            .signaling = container_->signaling(),
            .native = native_,
            .messenger = binding_.messenger,
            .peers = container_->peerConnections(),
            .clock = clock_,
            .hostName = QSysInfo::machineHostName(),
            .clipboardSyncEnabled = [this] { return container_->settings().settings().clipboardSync; },
        });
        container_->composeHosting(hosting_->host(), hosting_->captureViewers());
    }
    // Built before the root, hence the location callback's check: it gives an empty string until
    // the root exists and again once it has gone.
    desktopWindow_ = std::make_unique<DesktopWindow>(
        *binding_.view->window(),
        DesktopWindow::Parts{
            .clock = clock_,
            .arguments = window_,
            .location = [this] { return root_ ? root_->router().current().location : QString(); },
            .disconnectViewerSession = [this](QString sessionId) -> QCoro::Task<> {
                const RemoteSessionPorts session = container_->remoteSession(sessionId);
                if (session.viewer != nullptr) co_await session.viewer->disconnect();
            },
            .disconnectConnectionManager = [this]() -> QCoro::Task<> {
                const RemoteSessionPorts session = container_->remoteSession({});
                if (session.connection != nullptr) co_await session.connection->disconnect();
            },
            .exitDispatcher = &exitDispatcher_,
            .exitProcess = options_.exitProcess,
        });
    if (binding_.errorHooks != nullptr) installPlatformErrorHook(*binding_.errorHooks, *crashReporter_);

    // The view becomes the parent and may delete the root first, which is why root_ is a QPointer.
    root_ = new LumarisRemoteApp(*container_, options_.console, binding_.view);
    QLayout* layout = binding_.view->layout();
    if (layout == nullptr) {
        layout = new QVBoxLayout(binding_.view);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    layout->addWidget(root_);
    root_->show();
}

// Needs the log and the crash reporter in place. Failure is reported in three places, the log, the
// console and the crash reporter, but not thrown, so run() carries on.
void AppMain::initializeNativeLibrary() {
    log_.info(kMain, QStringLiteral("Initializing native library..."));
    const auto initialized = native_.initialize();
    if (initialized) {
        log_.info(kMain, QStringLiteral("Native library initialized successfully"));
        return;
    }
    // The application runs on without it: host mode and native receiving fail when they call it.
    const QString failure = QStringLiteral("Native library initialization failed: ") + initialized.error().message();
    log_.error(kMain, failure);
    options_.console(failure);
    crashReporter_->report(initialized.error().message(), std::nullopt, kNativeBridgeContext);
}

void AppMain::reportUncaught(std::exception_ptr error) {
    reportGuardedZoneError(std::move(error), crashReporter_.get(), options_.console);
}

}  // namespace lumaris::app
