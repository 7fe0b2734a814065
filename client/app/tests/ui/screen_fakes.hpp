/*
 * Scripted answers and call records for the controllers of the home and devices screens: a
 * connector, a set of prompts and a hosting control. A test fills in the answers, runs a
 * controller, then reads the lists and counters. The coroutines here await nothing and finish
 * within the call, so they add no turn of an event loop.
 */
#pragma once

#include <QStringList>

#include <deque>

#include "ui/devices_controller.hpp"
#include "ui/home_controller.hpp"

namespace lumaris::app::testing {

// A connection service that answers from a script: a session id, or an error text.
class ScriptedConnector final : public DeviceConnector {
public:
    QCoro::Task<std::expected<QString, QString>> directConnectToDevice(QString deviceId, QString pin,
                                                                       QString codec) override {
        // Recorded before the script is looked at, so a call beyond its end still shows up. Such a
        // call fails with a fixed text, since front() on an empty deque is undefined.
        calls << QStringList{deviceId, pin, codec};
        if (answers.empty()) co_return std::unexpected(QStringLiteral("no answer scripted"));
        // Copied out before pop_front() destroys the element.
        auto answer = answers.front();
        answers.pop_front();
        co_return answer;
    }
    void setReconnectInfo(const QString& sessionId, const QString& deviceId, const QString& pin,
                          const QString& hostPlatform) override {
        reconnects << QStringList{sessionId, deviceId, pin, hostPlatform};
    }

    std::deque<std::expected<QString, QString>> answers;
    QList<QStringList> calls;
    QList<QStringList> reconnects;
};

// The screens' questions answered from a script, and what they showed.
class RecordingPrompts final : public HomePrompts, public DevicesPrompts {
public:
    // Notes the label, then gives the prepared answer; while `pinAnswer` is unset the caller gets
    // no PIN.
    QCoro::Task<std::optional<PinEntry>> askPin(QString deviceLabel) override {
        pinAsked << deviceLabel;
        co_return pinAnswer;
    }
    void showProgress(bool shown) override { progress << shown; }
    void showError(const QString& message) override { errors << message; }
    QCoro::Task<std::optional<QString>> askNewPin(QString currentPin) override {
        newPinAsked << currentPin;
        co_return newPinAnswer;
    }
    QCoro::Task<std::optional<QString>> askDeviceName(QString currentName) override {
        nameAsked << currentName;
        co_return nameAnswer;
    }
    QCoro::Task<bool> askUpdate(QString latestVersion, QString installedVersion) override {
        // The latest version comes first: 1.5.0 offered over 1.4.2 reads "1.5.0 1.4.2".
        updatesOffered << latestVersion + u' ' + installedVersion;
        co_return updateAnswer;
    }
    // The duration is not recorded.
    void showNotice(const QString& message, std::chrono::milliseconds) override { notices << message; }
    QCoro::Task<bool> confirmDeleteDevice(QString deviceLabel) override {
        deleteAsked << deviceLabel;
        co_return deleteAnswer;
    }

    std::optional<PinEntry> pinAnswer;
    std::optional<QString> newPinAnswer;
    std::optional<QString> nameAnswer;
    // The defaults differ: an update is declined, a deletion is confirmed. A test of a refused
    // deletion has to set `deleteAnswer` to false.
    bool updateAnswer = false;
    bool deleteAnswer = true;
    QStringList pinAsked, newPinAsked, nameAsked, updatesOffered, deleteAsked, errors, notices;
    QList<bool> progress;
};

// Host mode as a screen sees it: a record of what it was asked.
class RecordingHosting final : public HostingControl {
public:
    const HostState& hostState() const override { return state; }
    // Reports success but leaves `state` alone; a screen sees a change only when the test calls
    // publish().
    QCoro::Task<bool> startHosting(HostMode mode) override {
        starts << mode;
        co_return true;
    }
    QCoro::Task<> stopHosting() override {
        ++stops;
        co_return;
    }
    QCoro::Task<> disconnectViewer() override {
        ++disconnects;
        co_return;
    }
    // Replaces the state before emitting, so a slot sees the same value in the signal and in
    // hostState(). That method returns a reference to this member, so a reference kept from
    // earlier changes along with it.
    void publish(HostState next) {
        state = std::move(next);
        Q_EMIT hostStateChanged(state);
    }

    HostState state;
    QList<HostMode> starts;
    int stops = 0;
    int disconnects = 0;
};

}  // namespace lumaris::app::testing
