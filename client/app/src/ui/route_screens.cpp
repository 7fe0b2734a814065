/*
 * Builds the page widgets: a screen, a controller fed with services from the container, and the
 * signal connections between them. Requests run from screen to controller, and stateChanged brings
 * the new state back to showState. The first state is shown by hand once the wiring is done. The
 * controller gets the screen as its parent, so the two go together. Callbacks hold the container
 * and the router by reference, so both must outlive the pages. The remote page differs: it takes
 * its parts through its constructor and no signals are connected for it here.
 */
#include "ui/route_screens.hpp"

#include <QCoreApplication>
#include <QSysInfo>

#include "core/app_version.hpp"
#include "ui/absent_remote_controls.hpp"
#include "ui/devices_controller.hpp"
#include "ui/file_browser_controller.hpp"
#include "ui/home_controller.hpp"
#include "ui/host_screen_controller.hpp"
#include "ui/screens/devices_screen.hpp"
#include "ui/screens/file_browser_screen.hpp"
#include "ui/screens/home_screen.hpp"
#include "ui/screens/host_screen.hpp"
#include "ui/screens/remote_screen.hpp"
#include "ui/screens/settings_screen.hpp"
#include "ui/settings_controller.hpp"
#include "ui/window_presence.hpp"

namespace lumaris::app {
namespace {

// Where the back and leave actions of the host, devices and settings pages lead.
const QString kHome = QStringLiteral("/");

// Shared by the home and devices pages, so that both connect to a device through the same store,
// connector and settings.
DeviceConnectParts connectParts(AppContainer& container) {
    return {.store = container.store(), .connector = container.connector(), .settings = container.settings()};
}

// The returned function holds the router by reference and must not be called once the router is
// gone.
std::function<void(const QString&)> goWith(Router& router) {
    return [&router](const QString& location) { router.go(location); };
}

}  // namespace

QWidget* makeHomeScreen(AppContainer& container, Router& router, QWidget* parent) {
    auto* screen = new HomeScreen(parent);
    // The screen is passed twice: by reference for the controller to work with, and as the parent
    // that deletes it. The device id and the service's connection come as functions, not values,
    // so the controller sees what holds at the time it asks, even if that changed after the page
    // was built.
    auto* controller = new HomeController(
        {
            .devices = container.deviceService(),
            .list = container.devicesNotifier(),
            .settings = container.settings(),
            .connect = connectParts(container),
            .clock = container.clock(),
            .hosting = container.hosting(),
            .window = container.window(),
            .thisDeviceId = [&container] { return container.thisDeviceId(); },
            .serviceConnected = [&container] { return container.signaling().isConnected(); },
            .go = goWith(router),
            .recentConnections = container.recentConnections(),
            .updateOffers = container.updateOffers(),
            .checkForUpdate =
                [&container] {
                    // Nothing is checked while the page is built: the request, with the installed
                    // version and build number, is put together each time the controller calls
                    // this.
                    return checkForAppUpdate(
                        container.network(), container.clock(),
                        {container.downloadSite(), installedPackageVersion(), installedBuildNumber()});
                },
            .openUrl = container.openUrl(),
            .downloadPage = downloadPageUrl(container.downloadSite()),
            .hostName = QSysInfo::machineHostName(),
            .monitorWindowHandled = container.monitorWindowHandled(),
        },
        *screen, screen);
    QObject::connect(controller, &HomeController::stateChanged, screen, &HomeScreen::showState);
    // The controller is the receiver, so Qt drops this connection when the page goes and the
    // longer-lived service keeps no link to it.
    QObject::connect(&container.signaling(), &SignalingService::connectionStateChanged, controller,
                     &HomeController::serviceConnectionChanged);
    // Starting hangs on the screen's signal instead of a direct call here, so the connections
    // below are in place before the controller starts.
    QObject::connect(screen, &HomeScreen::firstShown, controller, &HomeController::start);
    auto* presence = new WindowPresence(*screen);
    QObject::connect(presence, &WindowPresence::shownChanged, controller, &HomeController::windowShownChanged);
    QObject::connect(presence, &WindowPresence::activated, controller, &HomeController::windowActivated);
    QObject::connect(screen, &HomeScreen::refreshRequested, controller, &HomeController::refresh);
    QObject::connect(screen, &HomeScreen::navigationRequested, controller, &HomeController::go);
    QObject::connect(screen, &HomeScreen::deviceSelected, controller, &HomeController::selectDevice);
    QObject::connect(screen, &HomeScreen::connectRequested, controller, &HomeController::connectToSelectedDevice);
    QObject::connect(screen, &HomeScreen::recentConnectRequested, controller, &HomeController::connectToRecent);
    QObject::connect(screen, &HomeScreen::recentRemoveRequested, controller, &HomeController::removeRecentConnection);
    QObject::connect(screen, &HomeScreen::changePinRequested, controller, &HomeController::changePin);
    QObject::connect(screen, &HomeScreen::renameRequested, controller, &HomeController::renameDevice);
    QObject::connect(screen, &HomeScreen::retryHostingRequested, controller, &HomeController::retryHosting);
    // Whatever the controller set in its constructor came before stateChanged was connected, so
    // the screen would miss it without this call.
    screen->showState(controller->state());
    return screen;
}

QWidget* makeHostScreen(AppContainer& container, Router& router, QWidget* parent) {
    auto* screen = new HostScreen(parent);
    // The controller can leave the page by itself through the leave function, which goes to the
    // same place as the screen's back action below.
    auto* controller = new HostScreenController(
        {
            .hosting = container.hosting(),
            .viewers = container.captureViewers(),
            .clock = container.clock(),
            .leave = [&router] { router.go(kHome); },
        },
        screen);
    QObject::connect(controller, &HostScreenController::stateChanged, screen, &HostScreen::showState);
    QObject::connect(screen, &HostScreen::firstShown, controller, &HostScreenController::start);
    // Back goes straight to the router and calls no controller method, unlike stopRequested below,
    // which runs stopHost. The screen is given as context, so the connection ends with it.
    QObject::connect(screen, &HostScreen::backRequested, screen, [&router] { router.go(kHome); });
    QObject::connect(screen, &HostScreen::disconnectViewerRequested, controller,
                     &HostScreenController::disconnectViewer);
    QObject::connect(screen, &HostScreen::kickRequested, controller, &HostScreenController::kickViewer);
    QObject::connect(screen, &HostScreen::stopRequested, controller, &HostScreenController::stopHost);
    screen->showState(controller->state());
    return screen;
}

QWidget* makeDevicesScreen(AppContainer& container, Router& router, QWidget* parent) {
    auto* screen = new DevicesScreen(parent);
    // Takes the same connection parts as the home page, but no clock, hosting or window, and so
    // needs fewer connections below.
    auto* controller = new DevicesController(
        {
            .devices = container.deviceService(),
            .list = container.devicesNotifier(),
            .connect = connectParts(container),
            .thisDeviceId = [&container] { return container.thisDeviceId(); },
            .go = goWith(router),
        },
        *screen, screen);
    QObject::connect(controller, &DevicesController::stateChanged, screen, &DevicesScreen::showState);
    QObject::connect(screen, &DevicesScreen::backRequested, screen, [&router] { router.go(kHome); });
    QObject::connect(screen, &DevicesScreen::refreshRequested, controller, &DevicesController::refresh);
    QObject::connect(screen, &DevicesScreen::connectRequested, controller, &DevicesController::connectTo);
    QObject::connect(screen, &DevicesScreen::deleteRequested, controller, &DevicesController::deleteDevice);
    screen->showState(controller->state());
    // After the first frame, as the page's own start.
    QMetaObject::invokeMethod(controller, &DevicesController::refresh, Qt::QueuedConnection);
    return screen;
}

QWidget* makeSettingsScreen(AppContainer& container, Router& router, QWidget* parent) {
    auto* screen = new SettingsScreen(parent);
    // The version, build number and download page are read once here, as they do not change while
    // the page is open; settings and sign-in state are reached through the objects passed in.
    auto* controller = new SettingsController(
        {
            .settings = container.settings(),
            .auth = container.authNotifier(),
            .authService = container.authService(),
            .checkHostFacilities = container.hostFacilitiesCheck(),
            .openUrl = container.openUrl(),
            .downloadPage = downloadPageUrl(container.downloadSite()),
            .version = installedPackageVersion(),
            .buildNumber = installedBuildNumber(),
            .leave = [&router] { router.go(kHome); },
        },
        *screen, screen);
    QObject::connect(controller, &SettingsController::stateChanged, screen, &SettingsScreen::showState);
    QObject::connect(screen, &SettingsScreen::backRequested, screen, [&router] { router.go(kHome); });
    QObject::connect(screen, &SettingsScreen::alwaysOnChanged, controller, &SettingsController::setAlwaysOnEnabled);
    QObject::connect(screen, &SettingsScreen::clipboardSyncChanged, controller, &SettingsController::setClipboardSync);
    QObject::connect(screen, &SettingsScreen::keepScreenAwakeChanged, controller,
                     &SettingsController::setKeepScreenAwakeWhileConnected);
    QObject::connect(screen, &SettingsScreen::connectionModeChosen, controller, &SettingsController::setConnectionMode);
    QObject::connect(screen, &SettingsScreen::codecChosen, controller, &SettingsController::setPreferredCodec);
    QObject::connect(screen, &SettingsScreen::signOutRequested, controller, &SettingsController::signOut);
    QObject::connect(screen, &SettingsScreen::deleteAccountRequested, controller, &SettingsController::deleteAccount);
    QObject::connect(screen, &SettingsScreen::hostFacilitiesRefreshRequested, controller,
                     &SettingsController::refreshHostFacilities);
    QObject::connect(screen, &SettingsScreen::downloadUpdateRequested, controller, &SettingsController::downloadUpdate);
    // Shows the settings at once; unlike on the devices and file pages, no queued call follows.
    screen->showState(controller->state());
    return screen;
}

// The session's ports may lack connection or viewer controls, but the toolbar takes both by
// reference, so each gap is filled with an absent-controls object. With connectionControls null
// and viewerControls set, one such object is made for the first and the session's own is used for
// the second.
QWidget* makeRemoteScreen(AppContainer& container, Router& router, const QString& sessionId, QWidget* parent) {
    const RemoteSessionPorts session = container.remoteSession(sessionId);
    auto* absentConnection = session.connectionControls == nullptr ? new AbsentConnectionControls() : nullptr;
    auto* absentViewer = session.viewerControls == nullptr ? new AbsentViewerControls() : nullptr;
    RemoteConnectionControls& connectionControls =
        absentConnection != nullptr ? *absentConnection : *session.connectionControls;
    RemoteViewerControls& viewerControls = absentViewer != nullptr ? *absentViewer : *session.viewerControls;
    auto exitProcess = container.exitProcess();
    // Calling an empty std::function throws, so without an exit function from the container this
    // one asks Qt's event loop to end with the given status.
    if (!exitProcess) exitProcess = [](int status) { QCoreApplication::exit(status); };
    auto* screen = new RemoteScreen(
        {
            .controller = {
                .sessionId = sessionId,
                .session = session,
                .clock = container.clock(),
                .settings = container.settings(),
                .exitDispatcher = container.exitDispatcher(),
                .messenger = container.messenger(),
                .monitorWindow = container.window().monitorWindowTarget.has_value(),
                .go = goWith(router),
                .showFileManager = [&router](QString id) { return router.push(QStringLiteral("/files/") + id); },
                .exitProcess = exitProcess,
                .applicationEnding = [&container] { return container.applicationEnding(); },
                .setFullScreen =
                    [parent](bool fullScreen) {
                        // The window is looked up at each call, so a page whose parent has moved
                        // to another window still switches the right one. The parent is held as a
                        // bare pointer and must live as long as this function is used; without a
                        // parent the call does nothing.
                        QWidget* window = parent != nullptr ? parent->window() : nullptr;
                        if (window == nullptr) return;
                        if (fullScreen)
                            window->showFullScreen();
                        else
                            window->showNormal();
                    },
            },
            .toolbar = {connectionControls, viewerControls, container.settings(), container.clock()},
            .textures = container.textures(),
        },
        parent);
    // These objects had to exist before the screen that refers to them, so they were made without
    // a parent. From here on the screen owns them, and as its children they are deleted only after
    // its own members are gone. Controls that came from the session are not touched, as they
    // belong elsewhere.
    if (absentConnection != nullptr) absentConnection->setParent(screen);
    if (absentViewer != nullptr) absentViewer->setParent(screen);
    return screen;
}

QWidget* makeFileBrowserScreen(AppContainer& container, Router& router, const QString& sessionId, QWidget* parent) {
    // The notifier is chosen by session id and held by reference in the adapter and the callback
    // below, so it must stay alive for as long as the page does.
    FileTransferNotifier& notifier = container.fileTransfers().notifierFor(sessionId);
    auto* screen = new FileBrowserScreen(parent);
    // Wraps the notifier in the interface that the controller takes by reference, and so has to be
    // made before it. The screen is its parent.
    auto* files = new NotifierFileBrowserFiles(notifier, screen);
    auto* controller = new FileBrowserController(
        {
            .files = *files,
            .store = container.store(),
            .prompts = *screen,
            .attachFileChannel =
                [&container, &notifier, sessionId] {
                    // The session is looked up anew at each call, because it can come or go while
                    // the page is open; when there is none, nothing is attached. The id is
                    // captured by copy, as the parameter's reference may not outlast this
                    // function.
                    if (RemoteSessionNotifier* session = container.viewerSession(sessionId))
                        attachSessionFileChannel(*session, notifier);
                },
        },
        screen);
    // Pops instead of going to kHome: the remote page opens this one with a push to "/files/" and
    // the id, so popping returns to the session.
    QObject::connect(screen, &FileBrowserScreen::backRequested, screen, [&router] { router.pop(); });
    connectFileBrowser(*screen, *controller);
    screen->showState(controller->state());
    // After the first frame, as the page's own start.
    QMetaObject::invokeMethod(controller, &FileBrowserController::start, Qt::QueuedConnection);
    return screen;
}

// Wires a screen and a controller that the caller owns. Call it once for each pair: a second call
// would double every connection, and one uploadRequested would then run uploadFiles twice. It
// leaves out backRequested, which needs the router, and does not show the first state, so the
// caller does both.
void connectFileBrowser(FileBrowserScreen& screen, FileBrowserController& controller) {
    QObject::connect(&controller, &FileBrowserController::stateChanged, &screen, &FileBrowserScreen::showState);
    QObject::connect(&screen, &FileBrowserScreen::uploadRequested, &controller, &FileBrowserController::uploadFiles);
    QObject::connect(&screen, &FileBrowserScreen::downloadRequested, &controller,
                     &FileBrowserController::downloadSelected);
    QObject::connect(&screen, &FileBrowserScreen::changeDownloadFolderRequested, &controller,
                     &FileBrowserController::changeDownloadFolder);
    QObject::connect(&screen, &FileBrowserScreen::refreshRequested, &controller, &FileBrowserController::refresh);
    QObject::connect(&screen, &FileBrowserScreen::navigateUpRequested, &controller, &FileBrowserController::navigateUp);
    QObject::connect(&screen, &FileBrowserScreen::goToPathRequested, &controller, &FileBrowserController::goToPath);
    QObject::connect(&screen, &FileBrowserScreen::entryOpened, &controller, &FileBrowserController::openEntry);
    QObject::connect(&screen, &FileBrowserScreen::entrySelectionToggled, &controller,
                     &FileBrowserController::toggleSelection);
    QObject::connect(&screen, &FileBrowserScreen::cancelTransferRequested, &controller,
                     &FileBrowserController::cancelTransfer);
}

}  // namespace lumaris::app
