/*
 * Merges the device list, settings, hosting state and recent connections into one screen state,
 * and carries out the screen's connections, PIN changes and renames. state() builds the whole
 * value anew and publish() sends it, so a changed member shows with the next publish. start()
 * loads the stored values and sets off the first fetches; showing and hiding the window then
 * starts and stops the periodic refreshes. The ways to connect share connecting_, so that one
 * connection is set up at a time. Coroutines check a QPointer to the controller before using
 * members after an await.
 */
#include "ui/home_controller.hpp"

#include <QRegularExpression>

#include "core/clock_delay.hpp"

namespace lumaris::app {
namespace {

const QString kAccessIdKey = QStringLiteral("my_public_access_id");
const QString kSelf = QStringLiteral("You cannot connect to this device itself.");
const QString kNotRegistered = QStringLiteral("This device is not registered yet.");
const QString kPinRule = QStringLiteral("The PIN must be 4 to 6 digits.");
const QString kPinChanged = QStringLiteral("PIN changed");
const QString kServiceUnreachable = QStringLiteral("The service cannot be reached. Retrying…");
// Why a Connect starts nothing; every Connect either starts a connection or says why it cannot.
const QString kAlreadyConnecting = QStringLiteral("A connection is already being set up.");
const QString kNoOtherDevices =
    QStringLiteral("No other devices yet. Sign in with the same Google account on another PC or phone to see it here.");

// While the screen is seen; a screen nobody sees checks nothing, and checks once when it is shown again.
constexpr std::chrono::seconds kRecentStatusInterval(6);
// While the screen is seen, another device that signs in, or goes, shows within a minute without a
// manual refresh.
constexpr std::chrono::minutes kBackgroundRefreshInterval(1);
// A list whose fetch began this recently is fresh: the screen shown again and its window activated
// at once, or signaling that connects just after the start's fetch, do not fetch it again.
constexpr std::chrono::seconds kFreshFor(5);
// Update checks keep this pace whether or not the screen is seen.
constexpr std::chrono::minutes kUpdateInterval(30);
constexpr std::chrono::seconds kPinRetryWait(2);
// Eight tries have seven waits of 2 seconds between them, so the sync gives up after 14 seconds
// plus the time of the calls.
constexpr int kPinAttempts = 8;
constexpr std::chrono::seconds kRenamedNotice(4);
constexpr std::chrono::seconds kPinChangedNotice(4);

// Also requires at least four digits, despite the name: `1234` passes, `123` and `1234567` do not.
// Without Unicode properties turned on, `\d` takes ASCII digits only.
bool isPinOfSixDigitsAtMost(const QString& pin) {
    static const QRegularExpression digits(QStringLiteral("^\\d{4,6}$"));
    return digits.match(pin).hasMatch();
}

}  // namespace

HomeController::HomeController(Parts parts, HomePrompts& prompts, QObject* parent)
    : QObject(parent), parts_(std::move(parts)), prompts_(prompts) {
    connect(&parts_.list, &DevicesNotifier::stateChanged, this, &HomeController::publish);
    connect(&parts_.settings, &SettingsNotifier::settingsChanged, this, &HomeController::publish);
    connect(&parts_.recentConnections, &RecentConnectionRecorder::recorded, this, &HomeController::showRecents);
    if (parts_.hosting != nullptr) {
        connect(parts_.hosting, &HostingControl::hostStateChanged, this, [this] {
            // A change in hosting can also bring this device its id, so both the screen and the
            // identity are brought up to date.
            publish();
            identityChanged();
        });
    }
    // The baseline for identityChanged: an id known this early does not count as new there.
    knownDeviceId_ = parts_.thisDeviceId();
}

HomeController::~HomeController() = default;

HomeScreenState HomeController::state() const {
    const auto record = thisDeviceRecord();
    const auto thisId = parts_.thisDeviceId();
    QList<Device> others;
    for (const Device& device : parts_.list.state().devices) {
        // This device is left out by its id and by its record, since the record can be found by
        // access ID while the id is still unknown.
        if ((thisId && device.id == *thisId) || (record && device.id == record->id)) continue;
        others << device;
    }
    const HostStatus hostStatus = parts_.hosting != nullptr ? parts_.hosting->hostState().status : HostStatus::Idle;
    const AppSettings& settings = parts_.settings.settings();
    AlwaysOnStatus availability = availabilityFor(hostStatus, record && record->isOnline);
    auto hostMessage = parts_.hosting != nullptr ? parts_.hosting->hostState().errorMessage : std::nullopt;
    // A host whose signaling is down is registered nowhere: nobody can reach it until it is back.
    if (hostStatus == HostStatus::Waiting && parts_.serviceConnected && !parts_.serviceConnected()) {
        availability = AlwaysOnStatus::Connecting;
        hostMessage = kServiceUnreachable;
    }
    // A label that is blank after trimming gives way to the host name. `hosting` is true for every
    // status but Idle.
    return {
        .accessId = accessId_,
        .deviceName = record && !record->label().trimmed().isEmpty() ? record->label() : parts_.hostName,
        .pin = settings.devicePin,
        .otherDevices = others,
        .selectedDeviceId = selectedId(),
        .connecting = connecting_,
        .loading = parts_.list.state().loading,
        .recents = recents_,
        .showHostSection = !parts_.window.isSecondaryWindow,
        .alwaysOnEnabled = settings.alwaysOnEnabled,
        .hosting = hostStatus != HostStatus::Idle,
        .availability = availability,
        .hostMessage = hostMessage,
    };
}

void HomeController::publish() {
    Q_EMIT stateChanged(state());
}

// Finds this device in the list by id or by access ID; the first entry that matches either way
// wins. The listed access ID is compacted first, as accessId_ holds the compact form that
// adoptAccessId is given.
std::optional<Device> HomeController::thisDeviceRecord() const {
    const auto thisId = parts_.thisDeviceId();
    for (const Device& device : parts_.list.state().devices) {
        if (thisId && device.id == *thisId) return device;
        if (accessId_ && compactAccessId(device.accessId) == *accessId_) return device;
    }
    return std::nullopt;
}

// The user's choice counts while that device is listed, else the first other device does.
// selectedDeviceId_ itself stays: with A and B listed and B chosen, B's disappearance selects A,
// and its return selects B again. Empty when there is no other device.
QString HomeController::selectedId() const {
    const auto thisId = parts_.thisDeviceId();
    const auto record = thisDeviceRecord();
    QString first;
    for (const Device& device : parts_.list.state().devices) {
        if ((thisId && device.id == *thisId) || (record && device.id == record->id)) continue;
        if (device.id == selectedDeviceId_) return device.id;
        if (first.isEmpty()) first = device.id;
    }
    return first;
}

void HomeController::start() {
    const auto cached = readString(parts_.connect.store, kAccessIdKey);
    // The stored access ID and recents fill the screen before the service has answered; a stored
    // empty ID is not taken.
    if (cached && *cached && !(*cached)->isEmpty()) accessId_ = **cached;
    for (const RecentConnection& recent : loadRecentConnections(parts_.connect.store))
        recents_ << HomeRecent{recent.accessId, recent.hostName, std::nullopt};
    // Until this is set the refresh-unless-fresh methods return at once, so a window shown early
    // does not fetch ahead of the start.
    started_ = true;
    publish();
    // QCoro tasks run at once up to their first suspension, so these three fetches go on side by
    // side and none holds up the start.
    refreshRecentStatus();
    refreshDevices();
    loadAccessId();
    // A window opened for one monitor connects straight away and takes no part in update prompts.
    if (parts_.window.monitorWindowTarget) {
        autoConnectMonitorWindow();
        return;
    }
    promptForUpdate();
    startUpdateTimer();
}

void HomeController::startRecentStatusTimer() {
    recentStatusTimer_ = parts_.clock.startTimer(kRecentStatusInterval, [this] {
        // Each callback arms the next timer, so resetting recentStatusTimer_ ends the cycle.
        startRecentStatusTimer();
        refreshRecentStatus();
    });
}

void HomeController::refreshRecentStatusUnlessFresh() {
    if (!started_) return;
    // The age counts from the beginning of the last check; with no check yet, one is due.
    if (recentsCheckedAt_ && parts_.clock.steadyNow() - *recentsCheckedAt_ < kFreshFor) return;
    refreshRecentStatus();
}

// The minute counts from the latest fetch, whatever started it.
void HomeController::scheduleBackgroundRefresh() {
    // The old timer goes first, so at most one is waiting, and a hidden screen has none.
    backgroundRefreshTimer_.reset();
    if (!shown_) return;
    backgroundRefreshTimer_ = parts_.clock.startTimer(kBackgroundRefreshInterval, [this] {
        // A failed refresh has its own retry, and one still waiting for its answer is not doubled.
        if (deviceRetry_ || devicesRefreshes_ > 0) {
            scheduleBackgroundRefresh();
            return;
        }
        // refreshDevices arms the next timer itself, so the cycle goes on without doing it here.
        refreshDevices();
    });
}

void HomeController::refreshUnlessFresh() {
    // A fetch under way will bring a fresh list, so another is not started.
    if (!started_ || devicesRefreshes_ > 0) return;
    if (fetchedAt_ && parts_.clock.steadyNow() - *fetchedAt_ < kFreshFor) return;
    refreshDevices();
}

void HomeController::windowShownChanged(bool shown) {
    // A repeated report of the same visibility must not restart the timers and push their next run
    // back.
    if (shown == shown_) return;
    shown_ = shown;
    if (!shown_) {
        backgroundRefreshTimer_.reset();
        recentStatusTimer_.reset();
        return;
    }
    refreshUnlessFresh();
    // A fetch started just above has armed the timer already. It is missing when the list was
    // fresh, the controller has not started, or a fetch begun while hidden is still running.
    if (!backgroundRefreshTimer_) scheduleBackgroundRefresh();
    refreshRecentStatusUnlessFresh();
    startRecentStatusTimer();
}

void HomeController::windowActivated() {
    refreshUnlessFresh();
}

void HomeController::startUpdateTimer() {
    updateTimer_ = parts_.clock.startTimer(kUpdateInterval, [this] {
        startUpdateTimer();
        promptForUpdate();
    });
}

void HomeController::identityChanged() {
    const auto id = parts_.thisDeviceId();
    // A missing id leaves knownDeviceId_ alone, so losing an id and getting the same one back
    // starts nothing.
    if (!id || id == knownDeviceId_) return;
    // Stored before the calls below, so that further hosting changes under the same id do not
    // repeat them.
    knownDeviceId_ = id;
    refreshDevices();
    ensurePin(*id);
    loadAccessId();
}

void HomeController::serviceConnectionChanged() {
    publish();
    // Back in reach, the service may know devices that signed in meanwhile.
    if (!parts_.serviceConnected || parts_.serviceConnected()) refreshUnlessFresh();
}

void HomeController::adoptAccessId(const QString& accessId) {
    // Both refreshDevices and loadAccessId end up here; whichever answers second with the same ID
    // causes no write and no publish.
    if (accessId.isEmpty() || accessId == accessId_) return;
    accessId_ = accessId;
    (void)writePreference(parts_.connect.store, kAccessIdKey, accessId);
    publish();
}

void HomeController::refresh() {
    refreshDevices();
}

QCoro::Task<> HomeController::refreshDevices() {
    const QPointer<HomeController> self(this);
    // Fetches can overlap, say a manual refresh during a timed one, so they are counted rather
    // than flagged.
    ++devicesRefreshes_;
    // The list is dated from the request, not the answer: a fetch begun at 0 s and answered at 4 s
    // stops being fresh at 5 s.
    const auto began = parts_.clock.steadyNow();
    scheduleBackgroundRefresh();
    const auto fetched = co_await parts_.devices.fetchDevices();
    if (!self) co_return;
    --devicesRefreshes_;
    if (fetched) {
        fetchedAt_ = began;
        // Success from any fetch calls off a waiting retry and sets the delay back to that of
        // attempt 0.
        deviceRetry_.reset();
        deviceRetryAttempt_ = 0;
        if (const auto record = thisDeviceRecord()) adoptAccessId(compactAccessId(record->accessId));
        co_return;
    }
    // A retry already waiting keeps its time, and this failure does not lengthen the next delay.
    if (deviceRetry_) co_return;
    deviceRetry_ = parts_.clock.startTimer(deviceListRetryDelay(deviceRetryAttempt_), [this] {
        // Cleared before the fetch: a set deviceRetry_ would keep another failure from arming the
        // next retry.
        deviceRetry_.reset();
        refreshDevices();
    });
    ++deviceRetryAttempt_;
}

QCoro::Task<> HomeController::loadAccessId() {
    const auto id = parts_.thisDeviceId();
    if (!id) co_return;
    const QPointer<HomeController> self(this);
    const auto record = co_await parts_.devices.fetchDevice(*id);
    // A failed fetch is passed over in silence, and the access ID known so far stays.
    if (self && record) adoptAccessId(compactAccessId(record->accessId));
}

QCoro::Task<> HomeController::refreshRecentStatus() {
    // One round at a time: the timer can fire while a slow round is still asking.
    if (recentStatusRunning_) co_return;
    recentStatusRunning_ = true;
    recentsCheckedAt_ = parts_.clock.steadyNow();
    const QPointer<HomeController> self(this);
    bool changed = false;
    // A copy, because recents_ can be replaced or shortened during an await. Answers are matched
    // back by access ID, so an entry removed meanwhile is simply not found.
    const QList<HomeRecent> checking = recents_;
    for (const HomeRecent& recent : checking) {
        const auto resolved = co_await parts_.devices.resolveAccessId(recent.accessId);
        if (!self) co_return;
        // A lookup that fails counts as offline.
        const bool online = resolved && resolved->isOnline;
        for (HomeRecent& entry : recents_) {
            // An unset status equals neither true nor false, so the first answer registers as a
            // change even when it is offline.
            if (entry.accessId != recent.accessId || entry.online == online) continue;
            entry.online = online;
            changed = true;
        }
    }
    recentStatusRunning_ = false;
    // One publish for the whole round, and none when nothing changed.
    if (changed) publish();
}

// Sends the stored PIN to the service for a device id that is new here, trying again after
// failures. Without a stored PIN there is nothing to send.
QCoro::Task<> HomeController::ensurePin(QString deviceId) {
    const auto pin = parts_.settings.settings().devicePin;
    if (pinSyncDeviceId_ == deviceId || !pin || pin->isEmpty()) co_return;
    // Marked before the first try, so that a second call for the same id returns at once. Success
    // leaves the mark; giving up clears it, and a later call may try again.
    pinSyncDeviceId_ = deviceId;
    const QPointer<HomeController> self(this);
    // The tries go on when the controller is destroyed in between, so the loop works with these
    // references and its own copies of the id and PIN, not with members.
    DeviceService& service = parts_.devices;
    Clock& clock = parts_.clock;
    for (int attempt = 1; attempt <= kPinAttempts; ++attempt) {
        if (co_await service.setDevicePin(deviceId, *pin)) co_return;
        if (attempt < kPinAttempts) co_await clockDelay(clock, kPinRetryWait);
    }
    // If another id has taken over meanwhile, the mark is that id's and stays.
    if (self && pinSyncDeviceId_ == deviceId) pinSyncDeviceId_.reset();
}

void HomeController::selectDevice(const QString& deviceId) {
    selectedDeviceId_ = deviceId;
    publish();
}

void HomeController::connectToSelectedDevice() {
    connectSelected();
}

void HomeController::connectToRecent(const QString& accessId) {
    connectRecent(accessId);
}

// Sets up the session, then opens its page. The callers set connecting_ before and clear it after;
// a result without a session records nothing and leaves the screen where it is.
QCoro::Task<> HomeController::connectWith(Device device) {
    const QPointer<HomeController> self(this);
    const QPointer<QObject> owner(this);
    const auto session = co_await connectToDevice(device, parts_.connect, prompts_, owner);
    if (!self || !session) co_return;
    // A connection becomes a recent one only once it has shown the remote picture.
    parts_.recentConnections.recordOncePictureShown(*session, {compactAccessId(device.accessId), device.label()});
    parts_.go(QStringLiteral("/remote/") + *session);
}

void HomeController::showRecents(const QList<RecentConnection>& recents) {
    QList<HomeRecent> next;
    for (const RecentConnection& recent : recents) {
        std::optional<bool> online;
        for (const HomeRecent& known : recents_) {
            // The recorder's list carries no online status, so a known one is taken over by access
            // ID. A new entry stays unset until the next status round.
            if (known.accessId == recent.accessId) online = known.online;
        }
        next << HomeRecent{recent.accessId, recent.hostName, online};
    }
    recents_ = next;
    publish();
}

void HomeController::storeRecents() {
    QList<RecentConnection> plain;
    // The online status is not stored, so after a start it is unknown until checked.
    for (const HomeRecent& recent : recents_) plain << RecentConnection{recent.accessId, recent.hostName};
    storeRecentConnections(parts_.connect.store, plain);
}

void HomeController::removeRecentConnection(const QString& accessId) {
    recents_.removeIf([&accessId](const HomeRecent& recent) { return recent.accessId == accessId; });
    storeRecents();
    publish();
}

QCoro::Task<> HomeController::connectSelected() {
    if (connecting_) {
        prompts_.showError(kAlreadyConnecting);
        co_return;
    }
    const QString selected = selectedId();
    if (selected.isEmpty()) {
        prompts_.showError(kNoOtherDevices);
        co_return;
    }
    if (selected == parts_.thisDeviceId()) {
        prompts_.showError(kSelf);
        co_return;
    }
    connecting_ = true;
    publish();
    const QPointer<HomeController> self(this);
    // The list can be older than the device's real state, so the device is asked for again and
    // that answer decides whether it is online.
    const auto fresh = co_await parts_.devices.fetchDevice(selected);
    if (!self) co_return;
    if (!fresh) {
        prompts_.showError(withoutExceptionPrefix(fresh.error().message));
    } else if (!fresh->isOnline) {
        prompts_.showError(fresh->label() + QStringLiteral(" is offline."));
    } else {
        co_await connectWith(*fresh);
        if (!self) co_return;
    }
    // Success, failure and offline all meet here; without this, later Connects would be refused as
    // already under way.
    connecting_ = false;
    publish();
}

QCoro::Task<> HomeController::connectRecent(QString accessId) {
    if (connecting_) {
        prompts_.showError(kAlreadyConnecting);
        co_return;
    }
    connecting_ = true;
    publish();
    const QPointer<HomeController> self(this);
    const auto resolved = co_await parts_.devices.resolveAccessId(accessId);
    if (!self) co_return;
    // Looked up after the await, as the access ID or the list may have arrived in the meantime.
    const auto record = thisDeviceRecord();
    if (!resolved) {
        // While this device's id is unknown the first comparison is false, and the record found by
        // access ID still catches a connection to itself.
        prompts_.showError(withoutExceptionPrefix(resolved.error().message));
    } else if (resolved->id == parts_.thisDeviceId() || (record && resolved->id == record->id)) {
        prompts_.showError(kSelf);
    } else {
        co_await connectWith(*resolved);
        if (!self) co_return;
    }
    connecting_ = false;
    publish();
}

QCoro::Task<> HomeController::autoConnectMonitorWindow() {
    if (parts_.monitorWindowHandled || connecting_ || !parts_.window.monitorWindowTarget) co_return;
    // Set before the first await and not taken back on failure, so the automatic connection is
    // tried once.
    parts_.monitorWindowHandled = true;
    connecting_ = true;
    publish();
    const QPointer<HomeController> self(this);
    const auto device = co_await parts_.devices.fetchDevice(*parts_.window.monitorWindowTarget);
    if (!self) co_return;
    if (!device) {
        prompts_.showError(withoutExceptionPrefix(device.error().message));
    } else {
        co_await connectWith(*device);
        if (!self) co_return;
    }
    connecting_ = false;
    publish();
}

void HomeController::changePin() {
    changePinNow();
}

void HomeController::renameDevice() {
    renameNow();
}

QCoro::Task<> HomeController::changePinNow() {
    const QPointer<HomeController> self(this);
    auto deviceId = parts_.thisDeviceId();
    // Without an id of its own, the device is looked for by access ID in a newly fetched list. If
    // that fails too, it counts as not registered.
    if (!deviceId) {
        const auto listed = co_await parts_.devices.fetchDevices();
        if (!self) co_return;
        if (listed && accessId_) {
            for (const Device& device : *listed) {
                if (compactAccessId(device.accessId) == *accessId_) deviceId = device.id;
            }
        }
    }
    if (!deviceId) {
        prompts_.showError(kNotRegistered);
        co_return;
    }
    const QString currentPin = parts_.settings.settings().devicePin.value_or(QString());
    const auto pin = co_await prompts_.askNewPin(currentPin);
    if (!self || !pin) co_return;
    // Checked before the service is asked, so a PIN of the wrong length changes nothing.
    if (!isPinOfSixDigitsAtMost(*pin)) {
        prompts_.showError(kPinRule);
        co_return;
    }
    const auto changed = co_await parts_.devices.setDevicePin(*deviceId, *pin);
    if (!self) co_return;
    if (!changed) {
        prompts_.showError(QStringLiteral("Failed to change PIN: ") + changed.error().message);
        co_return;
    }
    // Stored after the service has accepted it, so a refused change leaves the old PIN in the
    // settings.
    parts_.settings.setDevicePin(*pin);
    prompts_.showNotice(kPinChanged, kPinChangedNotice);
}

QCoro::Task<> HomeController::renameNow() {
    const auto deviceId = parts_.thisDeviceId();
    if (!deviceId) {
        prompts_.showError(kNotRegistered);
        co_return;
    }
    const QPointer<HomeController> self(this);
    // The name as the screen shows it, which is the host name when the record has no label.
    // Leaving it unchanged or empty ends the rename without a call.
    const QString current = state().deviceName;
    const auto name = co_await prompts_.askDeviceName(current);
    if (!self || !name || name->isEmpty() || *name == current) co_return;
    const auto renamed = co_await parts_.devices.renameDevice(*deviceId, *name);
    if (!self) co_return;
    if (!renamed) {
        prompts_.showError(withoutExceptionPrefix(renamed.error().message));
        co_return;
    }
    // Awaited so that the list has been asked for again before the notice. The notice appears even
    // if this refresh fails, as the rename itself went through.
    co_await refreshDevices();
    if (self) prompts_.showNotice(QStringLiteral("Device renamed"), kRenamedNotice);
}

void HomeController::retryHosting() {
    if (parts_.hosting != nullptr) parts_.hosting->startHosting(HostMode::Local);
}

void HomeController::go(const QString& location) {
    parts_.go(location);
}

QCoro::Task<> HomeController::promptForUpdate() {
    const QPointer<HomeController> self(this);
    const auto update = co_await parts_.checkForUpdate();
    if (!self || !update || !update->updateAvailable) co_return;
    // Comes after the check for an available update, so a round that finds nothing new does not
    // use up the offer of a version.
    if (!parts_.updateOffers.offerOnce(update->latestVersion)) co_return;
    const bool accepted = co_await prompts_.askUpdate(update->latestVersion, update->installedVersion);
    if (!self || !accepted) co_return;
    const QString failure = openDownloadPage(parts_.openUrl, parts_.downloadPage);
    // An empty text means the page was opened; anything else is the message to show.
    if (!failure.isEmpty()) prompts_.showError(failure);
}

}  // namespace lumaris::app
