/*
 * Lays out the remote session's action row and carries out its actions. Fullscreen, file manager
 * and exit are only signalled to the owner, while the other buttons open dialogs, start a window
 * or send host commands from here. setModel stores the page's latest state, which decides the
 * visible buttons and supplies the quality dialog's labels. Dialogs and host commands are awaited
 * in coroutines, so the toolbar may be destroyed while one is suspended; code that uses it
 * afterwards checks a QPointer first.
 */
#include "ui/widgets/remote_toolbar.hpp"

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/remote_media_labels.hpp"
#include "ui/remote_screen_rules.hpp"
#include "ui/widgets/dialogs.hpp"
#include "ui/widgets/glyph_icon.hpp"
#include "ui/widgets/monitor_picker.hpp"
#include "ui/widgets/quality_settings_dialog.hpp"
#include "ui/widgets/snack_bar.hpp"

namespace lumaris::app {
namespace {

constexpr std::chrono::seconds kControlNotice(4);
constexpr std::chrono::seconds kNewWindowNotice(4);
constexpr std::chrono::seconds kQualityNotice(3);

// The button is created without a parent; adding it to the toolbar's row layout gives it one, and
// with that an owner.
IconButton* whiteButton(const QString& glyph, const QString& tooltip) {
    auto* button = new IconButton(glyph, tooltip);
    button->setGlyphColor(Qt::white);
    return button;
}

// A modal sheet along the bottom of the window with one entry, "Quality Settings".
class SettingsSheet final : public QDialog {
public:
    // Clicking the entry only accepts the sheet; the code that awaits it opens the quality dialog.
    // Without a parent there is no window to align to, so the sheet keeps its default place.
    explicit SettingsSheet(QWidget* parent) : QDialog(parent, Qt::FramelessWindowHint | Qt::Dialog) {
        setObjectName(QStringLiteral("bottomSheet"));
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(8, 8, 8, 16);
        // The sheet wears the theme, so its glyph takes the theme's text colour.
        auto* quality = new QPushButton(glyphIcon(QStringLiteral("⚙"), palette().color(QPalette::WindowText)),
                                        QStringLiteral("Quality Settings"));
        // Push buttons in a dialog are auto-default otherwise, and Return could then trigger this
        // one.
        quality->setAutoDefault(false);
        connect(quality, &QPushButton::clicked, this, &QDialog::accept);
        column->addWidget(quality);
        if (parent != nullptr) {
            const QWidget* window = parent->window();
            // The width is fixed first so that the size is worked out for the full window width.
            setFixedWidth(window->width());
            adjustSize();
            // A dialog is placed in screen coordinates, hence the mapping. In a window 800 high, a
            // sheet 60 high starts at y = 740 of that window.
            move(window->mapToGlobal(QPoint(0, window->height() - sizeHint().height())));
        }
    }
};

// "Restart host PC?" with a grey "Cancel" and a red "Restart".
class RestartDialog final : public AppDialog {
public:
    explicit RestartDialog(QWidget* parent) : AppDialog(QStringLiteral("Restart host PC?"), parent) {
        addText(
            QStringLiteral("This will force the remote PC to restart immediately (shutdown /r /t 0). Unsaved "
                           "work will be lost."));
        addTextAction(QStringLiteral("Cancel"), QDialog::Rejected)->setObjectName(QStringLiteral("greyAction"));
        addTextAction(QStringLiteral("Restart"), QDialog::Accepted)->setObjectName(QStringLiteral("dangerAction"));
    }
};

}  // namespace

// Parts holds references to the connection, viewer, settings and clock, so these must outlive the
// toolbar.
RemoteToolbar::RemoteToolbar(Parts parts, QWidget* parent) : QFrame(parent), parts_(std::move(parts)) {
    setObjectName(QStringLiteral("remoteToolbar"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(kRemoteToolbarToggleReach + 8, 8, 16, 8);
    row->setSpacing(4);

    auto* settings = whiteButton(QStringLiteral("⚙"), QStringLiteral("Settings"));
    connect(settings, &QToolButton::clicked, this, &RemoteToolbar::showSettingsMenu);
    row->addWidget(settings);
    fullscreen_ = whiteButton(QStringLiteral("⤢"), QStringLiteral("Fullscreen"));
    exitFullscreen_ = whiteButton(QStringLiteral("⤡"), QStringLiteral("Exit fullscreen"));
    // Both buttons send the same request and setModel shows one of them. A click does not swap
    // them; that waits for a model with the new isFullscreen.
    for (IconButton* button : {fullscreen_, exitFullscreen_}) {
        connect(button, &QToolButton::clicked, this, &RemoteToolbar::toggleFullscreenRequested);
        row->addWidget(button);
    }
    auto* picker = new MonitorPicker({parts_.connection, parts_.viewer, parts_.settings, parts_.clock});
    connect(picker, &MonitorPicker::notice, this, [this](const QString& message, std::chrono::milliseconds duration) {
        SnackBar::showNotice(noticeScreen(), message, duration);
    });
    row->addWidget(picker);
    auto* newWindow = whiteButton(QStringLiteral("❏"), QStringLiteral("New window — connect to any device"));
    connect(newWindow, &QToolButton::clicked, this, &RemoteToolbar::openNewWindow);
    row->addWidget(newWindow);

    auto* ctrlAltDel = new QToolButton;
    ctrlAltDel->setObjectName(QStringLiteral("ctrlAltDel"));
    ctrlAltDel->setText(QStringLiteral("Ctrl\nAlt\nDel"));
    ctrlAltDel->setToolTip(QStringLiteral("Ctrl+Alt+Del (host)"));
    ctrlAltDel->setAccessibleName(ctrlAltDel->toolTip());
    ctrlAltDel->setAutoRaise(true);
    connect(ctrlAltDel, &QToolButton::clicked, this, &RemoteToolbar::sendCtrlAltDel);
    ctrlAltDel_ = ctrlAltDel;
    row->addWidget(ctrlAltDel_);
    restart_ = whiteButton(QStringLiteral("⟳"), QStringLiteral("Restart host PC"));
    connect(restart_, &QToolButton::clicked, this, &RemoteToolbar::confirmRestart);
    row->addWidget(restart_);

    auto* files = whiteButton(QStringLiteral("📁"), QStringLiteral("File Manager"));
    connect(files, &QToolButton::clicked, this, &RemoteToolbar::openFileManagerRequested);
    row->addWidget(files);
    auto* exit = whiteButton(QStringLiteral("✕"), QStringLiteral("Exit session"));
    connect(exit, &QToolButton::clicked, this, &RemoteToolbar::disconnectRequested);
    row->addWidget(exit);
    row->addStretch();
    // Applies the default model so that the right buttons show from the start. It must come last:
    // setModel uses the button pointers, and the buttons need their parent before setVisible, or
    // they would open as separate windows.
    setModel(model_);
}

void RemoteToolbar::setModel(const RemoteToolbarModel& model) {
    model_ = model;
    fullscreen_->setVisible(!model.isFullscreen);
    exitFullscreen_->setVisible(model.isFullscreen);
    // One answer governs both host commands, so they appear and disappear together.
    const bool hostControls = supportsWindowsHostControls(model.hostPlatform, model.hostControlCapable);
    ctrlAltDel_->setVisible(hostControls);
    restart_->setVisible(hostControls);
}

// Notices go on the page holding the toolbar, or on the toolbar itself when it has no parent.
QWidget& RemoteToolbar::noticeScreen() {
    return parentWidget() != nullptr ? *parentWidget() : *this;
}

void RemoteToolbar::showSettingsMenu() {
    auto* sheet = new SettingsSheet(this);
    const QPointer<RemoteToolbar> self(this);
    // The lambda captures nothing on purpose. Its parameters are copied into the coroutine frame,
    // whereas captures would live in the temporary lambda, which is gone once this statement ends
    // while the coroutine may still be waiting.
    [](QPointer<RemoteToolbar> toolbar, QDialog* dialog) -> QCoro::Task<> {
        const int chosen = co_await runDialog(dialog);
        // The toolbar may have been destroyed while the sheet was open.
        if (toolbar && chosen == QDialog::Accepted) co_await toolbar->showQualitySettingsDialog();
    }(self, sheet);
}

// The labels are taken from the model at opening time; a later setModel does not update an open
// dialog. Nothing after the wait touches the toolbar, so no guard is needed here.
QCoro::Task<> RemoteToolbar::showQualitySettingsDialog() {
    // A label that is present but empty counts as missing, and the statistics' resolution is used
    // instead.
    const QString resolution = model_.videoDimensionsLabel && !model_.videoDimensionsLabel->isEmpty()
                                   ? *model_.videoDimensionsLabel
                                   : model_.statsResolution;
    auto* dialog = new QualitySettingsDialog({parts_.connection, parts_.viewer, parts_.settings, parts_.clock},
                                             {
                                                 .resolutionLabel = resolution,
                                                 .codecLabel = model_.gameStreamMediaLabel.value_or(model_.statsCodec),
                                                 .transportLabel = model_.transportLabel,
                                                 .encoderLabel = model_.encoderLabel,
                                             },
                                             this);
    connect(dialog, &QualitySettingsDialog::notice, this, [this](const QString& message, std::chrono::milliseconds d) {
        SnackBar::showNotice(noticeScreen(), message, d);
    });
    // Applying closes the dialog, so its outcome is shown on the page, where it stays readable. A
    // plain outcome is a notice and any other a warning, both for the same time.
    connect(dialog, &QualitySettingsDialog::appliedNotice, this, [this](const QString& message, bool plain) {
        if (plain) {
            SnackBar::showNotice(noticeScreen(), message, kQualityNotice);
        } else {
            SnackBar::showWarning(noticeScreen(), message, kQualityNotice);
        }
    });
    co_await runDialog(dialog);
}

void RemoteToolbar::openNewWindow() {
    // The opener gets the frame of the top-level window, not of the toolbar. Success is silent; a
    // failure appends the opener's error text to the notice.
    const auto started = parts_.openNewWindow(window()->frameGeometry());
    if (!started)
        SnackBar::showNotice(noticeScreen(), QStringLiteral("Failed to open a new window: ") + started.error(),
                             kNewWindowNotice);
}

QCoro::Task<> RemoteToolbar::confirmRestart() {
    const QPointer<RemoteToolbar> self(this);
    // Bound before the first wait so that sending does not read parts_ through a toolbar that may
    // be gone. The viewer itself must outlive this coroutine.
    RemoteViewerControls& viewer = parts_.viewer;
    const int answer = co_await runDialog(new RestartDialog(this));
    // Any result other than Accepted ends here, before anything is sent.
    if (answer != QDialog::Accepted) co_return;
    const HostControlCommandResult result = co_await viewer.sendRestart();
    if (self) self->showControlResult(result);
}

// Sends at once, without the confirmation that a restart asks for. Only the report of the result
// needs the toolbar to be alive still.
QCoro::Task<> RemoteToolbar::sendCtrlAltDel() {
    const QPointer<RemoteToolbar> self(this);
    const HostControlCommandResult result = co_await parts_.viewer.sendCtrlAltDel();
    if (self) self->showControlResult(result);
}

// Accepted stays silent because the request went through.
void RemoteToolbar::showControlResult(HostControlCommandResult result) {
    switch (result) {
        case HostControlCommandResult::Accepted:
            return;
        // The host may or may not have received the request, so the text asks for a reconnect
        // first instead of inviting an immediate repeat.
        case HostControlCommandResult::Indeterminate:
            SnackBar::showNotice(
                noticeScreen(),
                QStringLiteral("Request delivery could not be confirmed. Reconnect before trying again."),
                kControlNotice);
            return;
        case HostControlCommandResult::Rejected:
            SnackBar::showNotice(noticeScreen(), QStringLiteral("The host could not accept the request."),
                                 kControlNotice);
            return;
    }
}

}  // namespace lumaris::app
