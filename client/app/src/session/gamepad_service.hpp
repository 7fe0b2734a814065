#pragma once

#include <QMetaObject>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <map>
#include <set>

#include "session/remote_input_message.hpp"

namespace lumaris::app {

// One event of the gamepad plugin: the pad's id string, whether a button or an analog value
// changed, the platform's key name and the value (buttons 0 or 1; analog values 0 to 65535,
// the hat in hundredths of a degree).
struct GamepadPluginEvent {
    QString gamepadId;
    bool button = false;
    QString key;
    double value = 0;
};

// The gamepad plugin: reports every gamepad event of the platform, on the UI loop.
class GamepadEventSource : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

Q_SIGNALS:
    void gamepadEvent(const lumaris::app::GamepadPluginEvent& event);
};

// Forwards the local gamepads to the remote machine while a remote screen is open: each plugin
// event becomes gamepad events in the system's numbering, handed to the sender at once (no
// polling, dead zone or rate limit). Lives on the UI loop.
class GamepadService final : public QObject {
    Q_OBJECT

public:
    using Sender = std::function<void(const GamepadEvent& event)>;

    explicit GamepadService(GamepadEventSource& source, QObject* parent = nullptr);
    ~GamepadService() override;

    void startForwarding(Sender sender);
    // Reports every known pad as disconnected and forgets them.
    void stopForwarding();

    // The number (0 to 255) of a plugin id string, stable within a run.
    static int gamepadNumber(const QString& gamepadId);

private:
    void handle(const GamepadPluginEvent& event);
    void handleAnalog(int pad, const QString& key, double raw);
    void handleHat(int pad, double value);
    void send(const GamepadEvent& event);

    GamepadEventSource& source_;
    Sender sender_;
    QMetaObject::Connection subscription_;
    QSet<QString> knownPads_;
    std::map<int, std::set<int>> dpad_;
};

// The button (0 to 14) of a plugin key, none for keys without one.
std::optional<int> gamepadButtonForKey(const QString& key);

}  // namespace lumaris::app
