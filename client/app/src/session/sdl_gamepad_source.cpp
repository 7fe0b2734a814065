/*
 * Turns SDL game-controller events into gamepad plugin events on a dedicated thread. The
 * constructor starts that thread and waits a limited time for SDL to come up; the thread then
 * loops over events, keeping the open controllers in a map by instance id. SDL is started, used
 * and shut down on that one thread, and the destructor stops and joins it.
 */
#include "session/sdl_gamepad_source.hpp"

#include <QLoggingCategory>

#include <SDL.h>

#include <future>
#include <map>
#include <memory>

namespace lumaris::app {
namespace {

Q_LOGGING_CATEGORY(sdlGamepadLog, "GamepadService")

constexpr double kAxisOffset = 32768.0;
constexpr double kAnalogMidpoint = 32767.5;
constexpr double kTriggerFull = 32767.0;

struct ControllerCloser {
    void operator()(SDL_GameController* controller) const { SDL_GameControllerClose(controller); }
};
using Controller = std::unique_ptr<SDL_GameController, ControllerCloser>;

// Ends SDL with the thread that started it; SDL_Quit also frees the hints.
class SdlSubsystem {
public:
    SdlSubsystem() : ok_(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0) {}
    ~SdlSubsystem() { SDL_Quit(); }
    SdlSubsystem(const SdlSubsystem&) = delete;
    SdlSubsystem& operator=(const SdlSubsystem&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

// An open controller with its last trigger levels, 0 to 1. SDL reports each trigger alone, but
// they share one output axis, so the level of the other has to be remembered.
struct OpenController {
    Controller controller;
    QString id;
    double leftTrigger = 0;
    double rightTrigger = 0;
};

const char* buttonKey(Uint8 button) {
    switch (button) {
        case SDL_CONTROLLER_BUTTON_A:
            return "a";
        case SDL_CONTROLLER_BUTTON_B:
            return "b";
        case SDL_CONTROLLER_BUTTON_X:
            return "x";
        case SDL_CONTROLLER_BUTTON_Y:
            return "y";
        case SDL_CONTROLLER_BUTTON_BACK:
            return "back";
        case SDL_CONTROLLER_BUTTON_GUIDE:
            return "guide";
        case SDL_CONTROLLER_BUTTON_START:
            return "start";
        case SDL_CONTROLLER_BUTTON_LEFTSTICK:
            return "l3";
        case SDL_CONTROLLER_BUTTON_RIGHTSTICK:
            return "r3";
        case SDL_CONTROLLER_BUTTON_LEFTSHOULDER:
            return "lb";
        case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER:
            return "rb";
        case SDL_CONTROLLER_BUTTON_DPAD_UP:
            return "dpad_up";
        case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
            return "dpad_down";
        case SDL_CONTROLLER_BUTTON_DPAD_LEFT:
            return "dpad_left";
        case SDL_CONTROLLER_BUTTON_DPAD_RIGHT:
            return "dpad_right";
        default:
            // Buttons without a name of their own here take SDL's; it is null for a value SDL does
            // not know, so callers must check.
            return SDL_GameControllerGetStringForButton(static_cast<SDL_GameControllerButton>(button));
    }
}

const char* stickKey(Uint8 axis) {
    switch (axis) {
        case SDL_CONTROLLER_AXIS_LEFTX:
            return "dwXpos";
        case SDL_CONTROLLER_AXIS_LEFTY:
            return "dwYpos";
        case SDL_CONTROLLER_AXIS_RIGHTX:
            return "dwUpos";
        case SDL_CONTROLLER_AXIS_RIGHTY:
            return "dwRpos";
        default:
            // Null tells the caller that the axis is no stick, and it goes on to the trigger
            // handling.
            return nullptr;
    }
}

QString controllerId(SDL_JoystickID instance, SDL_GameController* controller) {
    // 32 hex digits and the terminator. The GUID is shared by controllers of one model, so the
    // instance id is appended to tell them apart.
    char guid[33] = {};
    SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(SDL_GameControllerGetJoystick(controller)), guid, sizeof guid);
    return QStringLiteral("%1:%2").arg(QString::fromLatin1(guid)).arg(instance);
}

}  // namespace

SdlGamepadSource::SdlGamepadSource(QObject* parent) : GamepadEventSource(parent) {
    std::promise<void> ready;
    auto startedUp = ready.get_future();
    thread_ = std::jthread([this, ready = std::move(ready)](std::stop_token stop) mutable {
        // Has to be set before the subsystem starts; it lets controllers report while the
        // application has no focus.
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
        const SdlSubsystem subsystem;
        started_ = subsystem.ok();
        if (!subsystem.ok()) {
            qCWarning(sdlGamepadLog).noquote()
                << QStringLiteral("Gamepads unavailable: ") + QString::fromUtf8(SDL_GetError());
        }
        // Signalled on failure as well, so the constructor does not sit out its limit, and after
        // `started_` is set, so a constructor woken by it sees the result.
        ready.set_value();
        if (subsystem.ok()) run(stop);
    });
    // Running out of time only logs. The thread goes on, and events still flow if SDL comes up
    // later.
    if (startedUp.wait_for(kStartLimit) != std::future_status::ready) {
        qCWarning(sdlGamepadLog) << "Gamepads unavailable: SDL did not start in time";
    }
}

SdlGamepadSource::~SdlGamepadSource() {
    // The thread emits through this object, so it must have ended before the members and the base
    // class go.
    thread_.request_stop();
    thread_.join();
}

void SdlGamepadSource::run(std::stop_token stop) {
    // Local to the loop, so every controller is closed when `run` returns, before the caller's
    // `SdlSubsystem` shuts SDL down.
    std::map<SDL_JoystickID, OpenController> controllers;
    const auto report = [this](const OpenController& open, bool button, const char* key, double value) {
        Q_EMIT gamepadEvent(GamepadPluginEvent{open.id, button, QString::fromLatin1(key), value});
    };
    while (!stop.stop_requested()) {
        SDL_Event event;
        // The limited wait lets the loop notice a stop request even when no event comes.
        if (!SDL_WaitEventTimeout(&event, static_cast<int>(kEventWait.count()))) continue;
        switch (event.type) {
            case SDL_CONTROLLERDEVICEADDED: {
                // For this event `which` is a device index; in the other events handled here it is
                // the instance id. The map key is therefore read from the opened joystick.
                Controller controller(SDL_GameControllerOpen(event.cdevice.which));
                if (!controller) break;
                const SDL_JoystickID instance = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(controller.get()));
                const QString id = controllerId(instance, controller.get());
                controllers[instance] = OpenController{std::move(controller), id};
                break;
            }
            case SDL_CONTROLLERDEVICEREMOVED:
                // Erasing the entry also closes the controller, through its deleter.
                controllers.erase(event.cdevice.which);
                break;
            case SDL_CONTROLLERBUTTONDOWN:
            case SDL_CONTROLLERBUTTONUP: {
                const auto found = controllers.find(event.cbutton.which);
                const char* key = buttonKey(event.cbutton.button);
                if (found == controllers.end() || !key) break;
                report(found->second, true, key, event.cbutton.state == SDL_PRESSED ? 1.0 : 0.0);
                break;
            }
            case SDL_CONTROLLERAXISMOTION: {
                const auto found = controllers.find(event.caxis.which);
                if (found == controllers.end()) break;
                OpenController& open = found->second;
                if (const char* key = stickKey(event.caxis.axis)) {
                    // Shifts SDL's range of -32768 to 32767 up to 0 to 65535.
                    report(open, false, key, event.caxis.value + kAxisOffset);
                    break;
                }
                const double level = std::clamp(event.caxis.value / kTriggerFull, 0.0, 1.0);
                if (event.caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT) open.leftTrigger = level;
                if (event.caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT) open.rightTrigger = level;
                // With both triggers released this is 32767.5; left fully pressed gives 65535,
                // right fully pressed 0, and equal levels cancel out to the middle.
                report(open, false, "dwZpos", kAnalogMidpoint * (1.0 + open.leftTrigger - open.rightTrigger));
                break;
            }
            default:
                break;
        }
    }
}

}  // namespace lumaris::app
