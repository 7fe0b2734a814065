#pragma once

#include <QCoroTask>
#include <QFrame>

#include <expected>
#include <functional>
#include <optional>

#include "core/clock.hpp"
#include "core/settings_notifier.hpp"
#include "ui/new_window.hpp"
#include "ui/remote_session_controls.hpp"

class QHBoxLayout;

namespace lumaris::app {

class IconButton;
class MonitorPicker;

// What the remote page hands its toolbar, in the page's terms.
struct RemoteToolbarModel {
    QString sessionId;
    QString hostPlatform;
    bool hostControlCapable = false;
    bool isFullscreen = false;
    // The WebRTC statistics' resolution, codec and host-encoder texts.
    QString statsResolution;
    QString statsCodec;
    QString statsEncoder;
    std::optional<QString> gameStreamMediaLabel;
    std::optional<QString> videoDimensionsLabel;
    QString transportLabel;
    QString encoderLabel;

    bool operator==(const RemoteToolbarModel&) const = default;
};

// The remote session's row of actions: settings (the quality dialog), full screen, the host
// monitor picker, a new window, Ctrl+Alt+Del and restart on Windows hosts that offer them, the
// file manager and the exit. Notices appear on the page that holds the toolbar.
class RemoteToolbar final : public QFrame {
    Q_OBJECT

public:
    // Opens a new window from the one at the given frame.
    using NewWindowOpener = std::function<std::expected<void, QString>(const QRect& openerFrame)>;

    struct Parts {
        RemoteConnectionControls& connection;
        RemoteViewerControls& viewer;
        SettingsNotifier& settings;
        Clock& clock;
        // Starts another instance of this program.
        NewWindowOpener openNewWindow = openNewWindowOfThisProgram;
    };

    RemoteToolbar(Parts parts, QWidget* parent = nullptr);

    void setModel(const RemoteToolbarModel& model);

    void showSettingsMenu();
    QCoro::Task<> showQualitySettingsDialog();
    void openNewWindow();
    QCoro::Task<> confirmRestart();
    QCoro::Task<> sendCtrlAltDel();

Q_SIGNALS:
    void toggleFullscreenRequested();
    void disconnectRequested();
    void openFileManagerRequested();

private:
    QWidget& noticeScreen();
    void showControlResult(HostControlCommandResult result);

    Parts parts_;
    RemoteToolbarModel model_;
    IconButton* fullscreen_;
    IconButton* exitFullscreen_;
    QWidget* ctrlAltDel_;
    IconButton* restart_;
};

}  // namespace lumaris::app
