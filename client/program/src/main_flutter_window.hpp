#pragma once

#include <QMainWindow>
#include <QStringList>

#include <memory>
#include <optional>

#include "engine_view_controller.hpp"
#include "gamestream_host_plugin.hpp"
#include "gamestream_video_platform.hpp"
#include "macos_gamestream_video_plugin.hpp"
#include "remote_input_hook.hpp"

namespace lumaris::program {

// The program's one main window: the engine's view fills it, App runs in it, and the window owns
// the remote-input hook. Closing it only hides it (App decides what a close does); the process
// lives on. Main thread only.
class MainFlutterWindow final : public QMainWindow {
public:
    // `uptime` is the clock of the remote-input hook; `video` what GameStream video decoding uses;
    // without `hostCommands` the host channel is left without a handler.
    explicit MainFlutterWindow(AppEntrypoint entrypoint,
                               RemoteInputHook::UptimeClock uptime = std::chrono::steady_clock::now,
                               GameStreamVideoPlatform video = systemGameStreamVideoPlatform(),
                               std::optional<HostCommandRoute> hostCommands = std::nullopt);
    ~MainFlutterWindow() override;

    // The window's start-up: the engine on the process arguments less the program path, the
    // engine's view as content (keeping the window's frame), the toolkit's plugins, then the
    // program's own.
    void awakeFromNib(const QStringList& processArguments);

    EngineViewController* engineViewController() const { return controller_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    AppEntrypoint entrypoint_;
    RemoteInputHook::UptimeClock uptime_;
    GameStreamVideoPlatform videoPlatform_;
    std::optional<HostCommandRoute> hostCommands_;
    EngineViewController* controller_ = nullptr;
    std::unique_ptr<MacOSGameStreamVideoPlugin> video_;
    std::unique_ptr<MacOSGameStreamHostPlugin> hostPlugin_;
    std::unique_ptr<RemoteInputHook> remoteInput_;
};

}  // namespace lumaris::program
