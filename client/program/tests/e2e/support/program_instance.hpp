#pragma once

#include <QImage>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <optional>

#include "xvfb_server.hpp"

namespace lumaris::program::testing {

// One instance of the program as a person starts it: the bundle's executable on an X server of
// its own, with a home directory of its own whose preferences name the service double. It is
// driven only from outside, with xdotool, and read back from its screen, console and log file.
class ProgramInstance {
public:
    // `serviceUrl` is the double's base URL, `authorizationHost` the host and port of its stand-in
    // authorisation page; `environment` adds variables to the program's own.
    ProgramInstance(QString name, QString serviceUrl, QString authorizationHost, QProcessEnvironment environment = {});
    ~ProgramInstance();

    ProgramInstance(const ProgramInstance&) = delete;
    ProgramInstance& operator=(const ProgramInstance&) = delete;

    // A preference of the instance's own file, written at start beside the service's address.
    void setPreference(const QString& key, const QJsonValue& value) { preferences_.insert(key, value); }
    // A variable of the program's environment, set at start.
    void setVariable(const QString& name, const QString& value) { extraEnvironment_.insert(name, value); }
    // Starts the program through this command (which runs the program's path, given after it), as
    // on another network.
    void setLauncher(QStringList launcher) { launcher_ = std::move(launcher); }
    // The size of the X server's screen, before the first start.
    void setScreenSize(QSize size) { screenSize_ = size; }
    // Starts the X server (once) and the program; false (with a test failure) when either does not
    // come up.
    bool start();
    // Ends the program the ordinary way; true when it exited on its own with status 0.
    bool stop();
    // Ends the program at once, as a crash or `kill -9` would; true once it is gone.
    bool kill();
    // Starts the program and signs in as a person does: the login screen's focused button, then
    // the stand-in browser; true once it has registered for signaling. One instance at a time:
    // the sign-in listener's port is fixed.
    bool signIn();

    const QString& display() const { return display_; }
    // The instance's home directory.
    QString home() const { return home_.path(); }
    qint64 processId() const { return program_.processId(); }
    // The shared libraries and modules that the running program maps, those of its bundle left out.
    QStringList mappedLibraries() const;
    // Waits until the console has printed `text`.
    bool printed(const QString& text, std::chrono::seconds limit = std::chrono::seconds(60));
    const QString& console() const { return console_; }
    // The records of the program's log file of today, time stamps removed. The log is buffered:
    // complete once the program has ended.
    QStringList logRecords() const;
    // Where the program keeps its log files.
    QString logDirectory() const;

    // The program's main window, once it is shown.
    std::optional<QString> mainWindow();
    // Whether a window of the program titled `title` (plain text, no pattern characters) shows now.
    bool shows(const QString& title);
    // Where the main window lies on the screen.
    std::optional<QRect> mainWindowGeometry();
    // Where the window titled `title` (plain text, no pattern characters) lies, once it is shown.
    std::optional<QRect> windowGeometry(const QString& title);
    // The pointer's position on the screen.
    std::optional<QPoint> pointer();
    bool moveTo(QPoint position);
    bool click(QPoint position);
    // Presses the first button at `from`, moves to `to` and lets go there.
    bool drag(QPoint from, QPoint to);
    // Turns the mouse wheel towards the person (down) `notches` times at `position`.
    bool wheel(QPoint position, int notches);
    bool key(const QString& keys);
    // Presses keys by X keycode, chord after chord, as fingers on the keyboard do: a chord's keys
    // go down in order and come up in reverse. Each types what the instance's layout has there.
    bool press(const QList<QList<int>>& chords);
    bool type(const QString& text);
    // Waits for the dialog titled `title` (plain text, no pattern characters), gives it the
    // keyboard as a window manager would, and types `text` and Return into its focused field;
    // once the dialog has closed, gives the keyboard back to the main window.
    bool typeInto(const QString& title, const QString& text);
    // The whole screen as the X server shows it.
    QImage screenshot(const QString& savedAs = {});

private:
    // A window of the program titled `title`, once it is shown.
    std::optional<QString> window(const QString& title, bool wait = true);
    bool xdotool(const QStringList& arguments, QString* output = nullptr) const;

    QString name_;
    QString serviceUrl_;
    QString authorizationHost_;
    QJsonObject preferences_;
    QProcessEnvironment extraEnvironment_;
    QStringList launcher_;
    QSize screenSize_{lumaris::testing::XvfbServer::kWidth, lumaris::testing::XvfbServer::kHeight};
    QTemporaryDir home_;
    lumaris::testing::XvfbServer server_;
    QString display_;
    QProcess program_;
    QString console_;
};

}  // namespace lumaris::program::testing
