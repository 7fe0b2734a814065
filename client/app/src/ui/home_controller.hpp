#pragma once

#include <QCoroTask>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "account/device_service.hpp"
#include "account/devices_notifier.hpp"
#include "core/clock.hpp"
#include "core/update_check.hpp"
#include "host/hosting_control.hpp"
#include "ui/device_connect_flow.hpp"
#include "ui/home_recents.hpp"
#include "ui/recent_connection_recorder.hpp"
#include "ui/update_prompt.hpp"
#include "ui/window_arguments.hpp"

namespace lumaris::app {

struct HomeRecent {
    QString accessId;
    QString hostName;
    // Nothing while not yet checked.
    std::optional<bool> online;

    bool operator==(const HomeRecent&) const = default;
};

// What the home screen shows.
struct HomeScreenState {
    // Nothing while this device is not registered yet.
    std::optional<QString> accessId;
    QString deviceName;
    std::optional<QString> pin;
    // The account's other devices, in the service's order.
    QList<Device> otherDevices;
    QString selectedDeviceId;
    bool connecting = false;
    bool loading = false;
    QList<HomeRecent> recents;
    bool showHostSection = true;
    bool alwaysOnEnabled = true;
    // Host mode runs (its status is not idle), whether or not always-on hosting started it.
    bool hosting = false;
    AlwaysOnStatus availability = AlwaysOnStatus::Disabled;
    std::optional<QString> hostMessage;

    bool operator==(const HomeScreenState&) const = default;
};

// What the home screen shows on its controller's behalf, beyond connecting.
class HomePrompts : public ConnectPrompts {
public:
    // The new PIN as typed, or nothing when cancelled.
    virtual QCoro::Task<std::optional<QString>> askNewPin(QString currentPin) = 0;
    // The new name, trimmed, or nothing when cancelled.
    virtual QCoro::Task<std::optional<QString>> askDeviceName(QString currentName) = 0;
    // True when the user chose to update.
    virtual QCoro::Task<bool> askUpdate(QString latestVersion, QString installedVersion) = 0;
    virtual void showNotice(const QString& message, std::chrono::milliseconds duration) = 0;
};

// The home screen's logic: this device's identity, connecting by the connect card, a recent entry
// or a monitor window's target, the recent connections and their status, the device list kept
// fresh with its retry, this device's PIN on the service, and the update offer. Its timers run as
// long as it lives. Lives on the UI thread as long as the screen; its parts must outlive it.
//
// The device list is fetched at start, on a change of this device's identity, on a manual refresh
// and on its retries; besides, when the window is activated, when the screen comes back into view
// and when signaling is back, unless it was fetched moments ago; and, while the screen is seen,
// once a minute at most in the background. The recent connections' status is checked at start,
// every 6 s while the screen is seen, and once when it is shown again. A screen that is hidden or
// minimised, or gone for a session, asks the service nothing by itself: the service is shared by
// every client.
class HomeController final : public QObject {
    Q_OBJECT

public:
    struct Parts {
        DeviceService& devices;
        const DevicesNotifier& list;
        SettingsNotifier& settings;
        DeviceConnectParts connect;
        Clock& clock;
        // Host mode, when this build has one.
        HostingControl* hosting = nullptr;
        WindowArguments window;
        // This device's id as host mode and always-on hosting know it.
        std::function<std::optional<QString>()> thisDeviceId;
        // Whether the service's signaling connection is up; absent, it counts as up.
        std::function<bool()> serviceConnected;
        std::function<void(const QString& location)> go;
        // Where a connection waits to become a recent one until its session shows a picture.
        RecentConnectionRecorder& recentConnections;
        UpdateOffers& updateOffers;
        std::function<QCoro::Task<std::optional<AppUpdateInfo>>()> checkForUpdate;
        UrlOpener openUrl;
        QString downloadPage;
        // The computer's name, shown while this device's record has none.
        QString hostName;
        // Set once a monitor window connected to its target: that happens once per process.
        bool& monitorWindowHandled;
    };

    HomeController(Parts parts, HomePrompts& prompts, QObject* parent = nullptr);
    ~HomeController() override;

    HomeScreenState state() const;

    // After the screen's first frame.
    void start();
    // The device id that host mode or always-on hosting reports may have changed.
    void identityChanged();
    // The service's signaling connection went up or down.
    void serviceConnectionChanged();
    // Whether the screen can be seen on the desktop: its window neither hidden nor minimised.
    void windowShownChanged(bool shown);
    void windowActivated();

    void refresh();
    void selectDevice(const QString& deviceId);
    void connectToSelectedDevice();
    void connectToRecent(const QString& accessId);
    void removeRecentConnection(const QString& accessId);
    void changePin();
    void renameDevice();
    void retryHosting();
    void go(const QString& location);

    QCoro::Task<> refreshDevices();
    QCoro::Task<> refreshRecentStatus();
    QCoro::Task<> promptForUpdate();
    QCoro::Task<> connectSelected();
    QCoro::Task<> connectRecent(QString accessId);
    QCoro::Task<> autoConnectMonitorWindow();
    QCoro::Task<> ensurePin(QString deviceId);
    QCoro::Task<> changePinNow();
    QCoro::Task<> renameNow();

Q_SIGNALS:
    void stateChanged(const lumaris::app::HomeScreenState& state);

private:
    void publish();
    void adoptAccessId(const QString& accessId);
    std::optional<Device> thisDeviceRecord() const;
    QString selectedId() const;
    QCoro::Task<> loadAccessId();
    QCoro::Task<> connectWith(Device device);
    // Shows `recents` in their order, keeping the status each access id had.
    void showRecents(const QList<RecentConnection>& recents);
    void storeRecents();
    // A refresh that the person would notice missing: none while one runs or the list is fresh.
    void refreshUnlessFresh();
    void scheduleBackgroundRefresh();
    void startRecentStatusTimer();
    // A check of the recents' status unless one runs or began moments ago.
    void refreshRecentStatusUnlessFresh();
    void startUpdateTimer();

    Parts parts_;
    HomePrompts& prompts_;
    std::optional<QString> accessId_;
    QList<HomeRecent> recents_;
    QString selectedDeviceId_;
    bool connecting_ = false;
    bool started_ = false;
    bool shown_ = false;
    std::optional<QString> knownDeviceId_;
    std::optional<QString> pinSyncDeviceId_;
    // A round of recent-status checks is running: a tick meanwhile is skipped, so that rounds never
    // overlap and an older one cannot overwrite what a newer one found.
    bool recentStatusRunning_ = false;
    // When the latest round of recent-status checks began.
    std::optional<std::chrono::steady_clock::time_point> recentsCheckedAt_;
    // Device-list fetches that wait for their answer.
    int devicesRefreshes_ = 0;
    int deviceRetryAttempt_ = 0;
    // When the latest fetch of the list that succeeded began.
    std::optional<std::chrono::steady_clock::time_point> fetchedAt_;
    std::unique_ptr<ClockTimer> deviceRetry_;
    std::unique_ptr<ClockTimer> backgroundRefreshTimer_;
    std::unique_ptr<ClockTimer> recentStatusTimer_;
    std::unique_ptr<ClockTimer> updateTimer_;
};

}  // namespace lumaris::app
