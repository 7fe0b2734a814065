#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointF>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/clock.hpp"
#include "core/desktop_session_exit_dispatcher.hpp"
#include "core/log_service.hpp"
#include "core/settings_notifier.hpp"
#include "engine/binary_messenger.hpp"
#include "engine/method_channel.hpp"
#include "ui/remote_input_router.hpp"
#include "ui/remote_native_input.hpp"
#include "ui/remote_screen_rules.hpp"
#include "ui/remote_session_ports.hpp"

namespace lumaris::app {

// What the remote page shows.
struct RemoteScreenState {
    RemoteViewerState viewer;
    RemoteConnectionState connection;
    std::optional<RemoteOverlayModel> overlay;
    std::optional<QString> viewOnlyBanner;
    bool isFullscreen = false;
    bool toolbarVisible = false;
    // Unclamped: the page clamps it to its size when it shows the toggle.
    QPointF toolbarToggleOffset{8, 8};
    bool isDraggingFiles = false;
    bool isUploading = false;
    std::optional<QString> uploadFileName;
    double uploadProgress = 0;
    double uploadBytesPerSecond = 0;
};

enum class RemoteNoticeKind { Success, Error };

// The remote page's logic: it starts the WebRTC viewer session unless the GameStream path owns
// the session, switches the program's remote-input hook and pointer capture, keeps the display
// awake, uploads dropped files, answers the hook's calls, and runs the exit once, whether the
// toolbar or a window close asks for it. Destroying it is the page's disposal: it ends the
// connection, and the viewer session unless the exit already did. UI thread only.
class RemoteScreenController final : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kMonitorWindowExitLimit{3000};

    struct Parts {
        QString sessionId;
        RemoteSessionPorts session;
        Clock& clock;
        SettingsNotifier& settings;
        DesktopSessionExitDispatcher* exitDispatcher = nullptr;
        // App's side of the program's channels; absent where no program runs.
        std::optional<engine::BinaryMessenger> messenger;
        // A monitor window ends its process when its session is left.
        bool monitorWindow = false;
        std::function<void(const QString& location)> go;
        // Shows the file manager of the session and completes when it is closed; absent while
        // the application has no such page.
        std::function<QCoro::Task<>(QString sessionId)> showFileManager;
        std::function<void(int status)> exitProcess;
        // True once the application ends: disposal then releases what the page holds and tells
        // the host, and starts nothing, since no event loop would run it to its end.
        std::function<bool()> applicationEnding;
        std::function<void(bool fullScreen)> setFullScreen;
        ConsoleWriter print = printToConsole;
    };

    explicit RemoteScreenController(Parts parts, QObject* parent = nullptr);
    ~RemoteScreenController() override;

    const RemoteScreenState& state() const { return state_; }
    const QString& sessionId() const { return parts_.sessionId; }
    RemoteInputRouter& input() { return input_; }
    std::optional<RemoteCursorFrame> cursor() const;
    bool exiting() const { return exiting_; }

    // The page is shown: the session starts and the hook is switched on.
    QCoro::Task<> start();
    void setVideoView(RemoteNativePointerTarget* view) { videoView_ = view; }
    // The video view's size after a layout change.
    void notifyViewSize(QSizeF size);
    void print(const QString& line) const { parts_.print(line); }

    void toggleToolbar();
    void moveToolbarToggle(QPointF clampedOffset);
    void toggleFullscreen();
    void retryConnection();
    void setPointerCapture(bool enabled);
    void dragEntered();
    void dragLeft();
    QCoro::Task<> dropFiles(QStringList paths);
    QCoro::Task<> openFileManager();
    // The application became active again (true) or left the foreground (false).
    void applicationActiveChanged(bool active);
    // Keys and buttons held on the host are let go (focus loss, transport reset, leaving).
    void releaseRemoteInput();
    // Leaves the session: the toolbar's exit, and a window close through the dispatcher.
    void disconnect();

Q_SIGNALS:
    void stateChanged();
    void cursorChanged();
    void noticeRequested(const QString& message, lumaris::app::RemoteNoticeKind kind);
    // The transport was replaced: the view forgets the cursor.
    void transportReset();

private:
    void refresh();
    void syncScreenAwake();
    void releaseScreenAwake();
    QCoro::Task<> setNativeKeyboardHookActive(bool active);
    void handleTransportReset();
    void startGamepadForwarding();

    Parts parts_;
    RemoteInputRouter input_;
    RemoteNativeInput native_;
    std::optional<engine::MethodChannel> hook_;
    RemoteScreenState state_;
    RemoteNativePointerTarget* videoView_ = nullptr;
    std::optional<bool> screenAwakeRequested_;
    std::unique_ptr<GamepadService> gamepads_;
    bool exiting_ = false;
};

}  // namespace lumaris::app
