/*
 * Declares a widget that state is pushed into and user actions come out of. showState takes a
 * complete HomeScreenState, while the HomePrompts overrides let a caller ask the user something or
 * report to them without knowing the widgets. What the user does leaves through signals, so
 * whoever owns the screen has to connect them.
 */
#pragma once

#include <QPointer>
#include <QWidget>

#include "ui/home_controller.hpp"

class QBoxLayout;
class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace lumaris::app {

class FilledButton;
class IconButton;
class PinDots;
class ProgressDialog;

// The screen at "/": this device's identity, connecting to another device of the account or to a
// recent connection, and this device's availability for remote access. One column below 720
// pixels of width; beside the recent connections from there on. It shows what its controller
// asks of it.
class HomeScreen final : public QWidget, public HomePrompts {
    Q_OBJECT

public:
    static constexpr int kWideLayoutWidth = 720;

    explicit HomeScreen(QWidget* parent = nullptr);

    void showState(const HomeScreenState& state);
    bool isWide() const { return wide_; }

    // Arguments of the ask functions are taken by value because a coroutine keeps its own copies
    // of them while suspended; a reference could dangle before the answer arrives. The result can
    // hold no value, which the awaiting caller has to handle.
    QCoro::Task<std::optional<PinEntry>> askPin(QString deviceLabel) override;
    void showProgress(bool shown) override;
    void showError(const QString& message) override;
    QCoro::Task<std::optional<QString>> askNewPin(QString currentPin) override;
    QCoro::Task<std::optional<QString>> askDeviceName(QString currentName) override;
    QCoro::Task<bool> askUpdate(QString latestVersion, QString installedVersion) override;
    void showNotice(const QString& message, std::chrono::milliseconds duration) override;

Q_SIGNALS:
    void firstShown();
    void refreshRequested();
    void navigationRequested(const QString& location);
    void deviceSelected(const QString& deviceId);
    void connectRequested();
    // Carries an access id, unlike deviceSelected, which carries a device id. Both are plain
    // QString, so the compiler won't catch one passed as the other.
    void recentConnectRequested(const QString& accessId);
    void recentRemoveRequested(const QString& accessId);
    void changePinRequested();
    void renameRequested();
    void retryHostingRequested();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QWidget* buildHeader();
    QWidget* buildIdentityCard();
    QWidget* buildConnectCard();
    QWidget* buildRecentsPanel();
    QWidget* buildHostSection();
    void arrange(bool wide);
    void showDevices(const HomeScreenState& state);
    void showRecents(const HomeScreenState& state);
    void showHost(const HomeScreenState& state);

    HomeScreenState state_;
    bool stateShown_ = false;
    bool wide_ = false;
    bool arranged_ = false;
    bool shownOnce_ = false;
    // These raw pointers do not delete what they point to; Qt widgets are deleted by their parent.
    IconButton* refresh_ = nullptr;
    QWidget* content_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QWidget* header_ = nullptr;
    QWidget* identity_ = nullptr;
    QWidget* connectCard_ = nullptr;
    QWidget* recentsPanel_ = nullptr;
    QWidget* hostSection_ = nullptr;
    QLabel* headerSubtitle_ = nullptr;
    QLabel* accessId_ = nullptr;
    QLabel* deviceName_ = nullptr;
    PinDots* pin_ = nullptr;
    QLabel* noDevices_ = nullptr;
    QComboBox* devices_ = nullptr;
    FilledButton* connect_ = nullptr;
    QVBoxLayout* recents_ = nullptr;
    QVBoxLayout* host_ = nullptr;
    // Becomes null by itself when the dialog is destroyed, so test it before each use.
    QPointer<ProgressDialog> progress_;
};

}  // namespace lumaris::app
