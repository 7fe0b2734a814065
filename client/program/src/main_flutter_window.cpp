#include "main_flutter_window.hpp"

#include <QAction>
#include <QApplication>
#include <QEvent>

#include "generated_plugin_registrant.hpp"

namespace lumaris::program {

MainFlutterWindow::MainFlutterWindow(AppEntrypoint entrypoint, RemoteInputHook::UptimeClock uptime,
                                     GameStreamVideoPlatform video, std::optional<HostCommandRoute> hostCommands,
                                     GameStreamAudioPlatform audio)
    : entrypoint_(std::move(entrypoint)),
      uptime_(std::move(uptime)),
      videoPlatform_(std::move(video)),
      hostCommands_(std::move(hostCommands)),
      audioPlatform_(std::move(audio)) {
    setWindowTitle(QStringLiteral("Lumaris Remote"));
    resize(1100, 760);
    // Closing the window only hides it, so quitting has its own shortcut.
    auto* quit = new QAction(this);
    quit->setShortcut(QKeySequence::Quit);
    quit->setShortcutContext(Qt::ApplicationShortcut);
    connect(
        quit, &QAction::triggered, qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    addAction(quit);
}

MainFlutterWindow::~MainFlutterWindow() {
    // The hook watches the engine's view and the video plugin uses the engine's textures: both go
    // before the engine.
    remoteInput_.reset();
    video_.reset();
}

void MainFlutterWindow::awakeFromNib(const QStringList& processArguments) {
    engine::EngineProject project;
    project.setEntrypointArguments(processArguments.mid(1));
    controller_ = new EngineViewController(std::move(project), std::move(entrypoint_));

    const QRect frame = geometry();
    const bool placed = testAttribute(Qt::WA_Moved);
    setCentralWidget(controller_);
    // A window that nobody placed keeps only its size: the window manager places it on the screen.
    if (placed)
        setGeometry(frame);
    else
        resize(frame.size());

    auto& registry = controller_->pluginRegistry();
    registerGeneratedPlugins(registry);
    // The GameStream video, audio and host plugins' registrars come first, in this fixed order.
    video_ = MacOSGameStreamVideoPlugin::registerWith(registry.registrarForPlugin("MacOSGameStreamVideoPlugin"),
                                                      std::move(videoPlatform_));
    audio_ = MacOSGameStreamAudioPlugin::registerWith(registry.registrarForPlugin("MacOSGameStreamAudioPlugin"),
                                                      std::move(audioPlatform_));
    auto& host = registry.registrarForPlugin("MacOSGameStreamHostPlugin");
    if (hostCommands_) hostPlugin_ = std::make_unique<MacOSGameStreamHostPlugin>(host.messenger(), *hostCommands_);
    auto& remoteInput = registry.registrarForPlugin("MacOSRemoteInputPlugin");
    remoteInput_ = std::make_unique<RemoteInputHook>(remoteInput.messenger(), *this, *controller_, uptime_);
}

void MainFlutterWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange && !isActiveWindow() && remoteInput_) {
        remoteInput_->windowResignedKey();
    }
    QMainWindow::changeEvent(event);
}

}  // namespace lumaris::program
