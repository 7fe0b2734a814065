/*
 * Runs the program under test as a child process on a private X server with a temporary home, and
 * works it from outside through xdotool. start() writes out the preferences and environment that
 * the setters collected, and window searches, input and screenshots depend on the display_ it
 * fills in. The child's output gathers in console_, which printed() polls, and signIn() chains
 * these parts. stop() and kill() end the process but leave the X server and home in place, so that
 * start() can run again.
 */
#include "program_instance.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "await_task.hpp"
#include "licences_page_check.hpp"
#include "log_records.hpp"
#include "x_tool.hpp"

namespace lumaris::program::testing {

using app::testing::waitUntil;

namespace {

constexpr int kToolLimitMs = 20000;

QString applicationDirectory(const QString& root) {
    return root + QStringLiteral("/Kestrix/Lumaris Remote");
}

}  // namespace

ProgramInstance::ProgramInstance(QString name, QString serviceUrl, QString authorizationHost,
                                 QProcessEnvironment environment)
    : name_(std::move(name)),
      serviceUrl_(std::move(serviceUrl)),
      authorizationHost_(std::move(authorizationHost)),
      extraEnvironment_(std::move(environment)) {
    // Standard error joins standard output, so printed() finds a line whichever of the two the
    // program wrote it to.
    program_.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&program_, &QProcess::readyRead, &program_,
                     [this] { console_ += QString::fromUtf8(program_.readAll()); });
}

// The process is ended before the members go, while its X server and home still exist. A program
// that does not follow the request is killed after 30 s.
ProgramInstance::~ProgramInstance() {
    if (program_.state() == QProcess::NotRunning) return;
    program_.terminate();
    if (!program_.waitForFinished(30000)) program_.kill();
    program_.waitForFinished(5000);
}

bool ProgramInstance::start() {
    // Started again after a stop, the program comes back on its X server, in its home.
    if (display_.isEmpty()) {
        const auto display = lumaris::testing::XvfbServer::start(server_, screenSize_.width(), screenSize_.height());
        if (!display) {
            ADD_FAILURE() << name_.toStdString() << ": no X server";
            return false;
        }
        display_ = QString::fromStdString(*display);
    }

    const QString config = home_.filePath(QStringLiteral("config"));
    QDir().mkpath(applicationDirectory(config));
    QFile preferences(applicationDirectory(config) + QStringLiteral("/preferences.json"));
    // What the program stored in a previous run (its sign-in) stays.
    QJsonObject values;
    if (preferences.open(QIODevice::ReadOnly)) values = QJsonDocument::fromJson(preferences.readAll()).object();
    preferences.close();
    // Opening for writing truncates the file, so the stored values must have been read by now.
    if (!preferences.open(QIODevice::WriteOnly)) return false;
    for (auto preference = preferences_.begin(); preference != preferences_.end(); ++preference)
        values.insert(preference.key(), preference.value());
    // Inserted last, so the service's address wins over a stored value and over a setPreference()
    // of the same key.
    values.insert(QStringLiteral("serverUrl"), serviceUrl_);
    values.insert(QStringLiteral("authorizationHost"), authorizationHost_);
    preferences.write(QJsonDocument(values).toJson());
    preferences.close();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The XDG variables are set as well because inherited ones would take precedence over HOME and
    // lead the program out of its temporary home.
    environment.insert(QStringLiteral("HOME"), home_.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home_.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home_.filePath(QStringLiteral("cache")));
    environment.insert(QStringLiteral("DISPLAY"), display_);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // xdg-open starts this in place of a browser: it follows the sign-in page's redirect.
    environment.insert(QStringLiteral("BROWSER"),
                       QStringLiteral(LUMARIS_SOURCE_DIR "/client/program/tests/run/data/browser"));
    // With a desktop named here, xdg-open would hand the page to that desktop's own opener instead
    // of BROWSER.
    environment.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
    environment.remove(QStringLiteral("DESKTOP_SESSION"));
    for (const QString& variable : extraEnvironment_.keys())
        environment.insert(variable, extraEnvironment_.value(variable));
    program_.setProcessEnvironment(environment);
    // printed() searches the whole text, and a line left from the previous run would satisfy it at
    // once.
    console_.clear();
    // A launcher of a, b and c starts a with the arguments b, c and the program's path.
    // processId(), stop() and kill() then act on the launcher's process, which is the program
    // itself only if the launcher replaces itself with it.
    if (launcher_.isEmpty())
        program_.start(QStringLiteral(LUMARIS_PROGRAM), {});
    else
        program_.start(launcher_.first(), launcher_.mid(1) << QStringLiteral(LUMARIS_PROGRAM));
    if (!program_.waitForStarted(10000)) {
        ADD_FAILURE() << name_.toStdString() << ": the program did not start";
        return false;
    }
    return true;
}

// A program that has already ended gives false, so an early crash cannot pass for an ordinary end.
// So does one that dies of the termination signal instead of handling it, which Qt reports as a
// crash exit.
bool ProgramInstance::stop() {
    if (program_.state() == QProcess::NotRunning) return false;
    program_.terminate();
    if (!program_.waitForFinished(30000)) return false;
    return program_.exitStatus() == QProcess::NormalExit && program_.exitCode() == 0;
}

bool ProgramInstance::kill() {
    if (program_.state() == QProcess::NotRunning) return false;
    program_.kill();
    return program_.waitForFinished(30000);
}

QStringList ProgramInstance::mappedLibraries() const {
    // The bundle's Contents directory: the program lies in its MacOS folder.
    QDir contents = QFileInfo(QStringLiteral(LUMARIS_PROGRAM)).absoluteDir();
    contents.cdUp();
    // The closing slash keeps a sibling such as ContentsOld from counting as part of the bundle.
    const QString bundle = contents.canonicalPath() + u'/';
    QStringList libraries = app::testing::mappedSharedLibraries(processId());
    libraries.removeIf([&](const QString& file) { return file.startsWith(bundle); });
    return libraries;
}

// Text printed earlier in the same run counts too, so this cannot wait for a second occurrence of
// a line.
bool ProgramInstance::printed(const QString& text, std::chrono::seconds limit) {
    return waitUntil([&] { return console_.contains(text); }, limit);
}

// The chain stops at the first step that fails. The key press must wait for the login route and a
// visible window, because xdotool sends it to whatever has the focus.
bool ProgramInstance::signIn() {
    if (!start() || !printed(QStringLiteral("[ROUTER] -> /login (")) || !mainWindow() ||
        !key(QStringLiteral("space")) || !printed(QStringLiteral("[ROUTER] -> / (authenticated on login)")))
        return false;
    // Always-on hosting starts with the sign-in; an instance that ended while its start still
    // waited for the native host would leave that work unfinished.
    return printed(QStringLiteral("[SignalingService] Registered with client ID: "));
}

QStringList ProgramInstance::logRecords() const {
    return app::testing::clientLogRecords(logDirectory());
}

QString ProgramInstance::logDirectory() const {
    return applicationDirectory(home_.filePath(QStringLiteral("data"))) + QStringLiteral("/logs");
}

std::optional<QString> ProgramInstance::mainWindow() {
    return window(QStringLiteral("Lumaris Remote"));
}

bool ProgramInstance::shows(const QString& title) {
    return window(title, false).has_value();
}

// xdotool takes the name as a regular expression, so the anchors keep a longer title that contains
// this one from matching. With `wait`, --sync holds the search until a window appears, up to
// findWindow()'s limit; without it a missing window gives nothing at once.
std::optional<QString> ProgramInstance::window(const QString& title, bool wait) {
    QStringList search{"--onlyvisible", "--name", u'^' + title + u'$'};
    if (wait) search.prepend(QStringLiteral("--sync"));
    return findWindow(display_, search);
}

std::optional<QRect> ProgramInstance::mainWindowGeometry() {
    return windowGeometry(QStringLiteral("Lumaris Remote"));
}

std::optional<QRect> ProgramInstance::windowGeometry(const QString& title) {
    const auto window = this->window(title);
    QString shell;
    if (!window || !xdotool({"getwindowgeometry", "--shell", *window}, &shell)) return std::nullopt;
    // Each setter below leaves the other values alone, so the order of the lines does not matter:
    // X=100 and WIDTH=800 give left 100 and right 899 either way.
    QRect geometry;
    for (const QString& line : shell.split(u'\n')) {
        const QString name = line.section(u'=', 0, 0);
        const int value = line.section(u'=', 1).toInt();
        if (name == u"X") geometry.moveLeft(value);
        if (name == u"Y") geometry.moveTop(value);
        if (name == u"WIDTH") geometry.setWidth(value);
        if (name == u"HEIGHT") geometry.setHeight(value);
    }
    return geometry;
}

std::optional<QPoint> ProgramInstance::pointer() {
    QString shell;
    if (!xdotool({"getmouselocation", "--shell"}, &shell)) return std::nullopt;
    QPoint position;
    for (const QString& line : shell.split(u'\n')) {
        if (line.startsWith(u"X=")) position.setX(line.mid(2).toInt());
        if (line.startsWith(u"Y=")) position.setY(line.mid(2).toInt());
    }
    return position;
}

bool ProgramInstance::moveTo(QPoint position) {
    return xdotool({"mousemove", "--sync", QString::number(position.x()), QString::number(position.y())});
}

bool ProgramInstance::click(QPoint position) {
    return xdotool({"mousemove", "--sync", QString::number(position.x()), QString::number(position.y()), "click", "1"});
}

bool ProgramInstance::drag(QPoint from, QPoint to) {
    // A stop on the way gives the program motion with the button held before the final move; from
    // (27, 27) to (300, 300) it is (164, 164).
    const QPoint halfway = (from + to) / 2;
    return xdotool({"mousemove", "--sync", QString::number(from.x()), QString::number(from.y()), "mousedown", "1",
                    "mousemove", "--sync", QString::number(halfway.x()), QString::number(halfway.y()), "mousemove",
                    "--sync", QString::number(to.x()), QString::number(to.y()), "mouseup", "1"});
}

bool ProgramInstance::wheel(QPoint position, int notches) {
    return xdotool({"mousemove", "--sync", QString::number(position.x()), QString::number(position.y()), "click",
                    "--repeat", QString::number(notches), "--delay", "50", "5"});
}

bool ProgramInstance::key(const QString& keys) {
    return xdotool({"key", keys});
}

bool ProgramInstance::press(const QList<QList<int>>& chords) {
    QStringList arguments;
    // The chord {108, 24} becomes keydown 108, keydown 24, keyup 24, keyup 108, so a modifier
    // stays down while the keys after it are typed.
    for (const QList<int>& chord : chords) {
        for (const int keycode : chord) arguments << QStringLiteral("keydown") << QString::number(keycode);
        for (auto it = chord.rbegin(); it != chord.rend(); ++it)
            arguments << QStringLiteral("keyup") << QString::number(*it);
    }
    return xdotool(arguments);
}

bool ProgramInstance::type(const QString& text) {
    return xdotool({"type", "--delay", "20", text});
}

// True once the text and Return were sent, even if the dialog is still open 10 s later, in which
// case the focus stays as it is. When the dialog does close, the main window must also have the
// keyboard back.
bool ProgramInstance::typeInto(const QString& title, const QString& text) {
    const auto failed = [&](const char* step) {
        ADD_FAILURE() << name_.toStdString() << ": \"" << title.toStdString() << "\": " << step;
        return false;
    };
    const auto dialog = window(title);
    if (!dialog) return failed("no such window");
    if (!xdotool({"windowfocus", "--sync", *dialog})) return failed("the dialog did not take the keyboard");
    if (!type(text) || !key(QStringLiteral("Return"))) return failed("typing failed");
    // Without a window manager the keyboard stays with no window once the dialog has gone, and
    // the program, having no active window, matches none of its shortcuts.
    if (!waitUntil([&] { return !shows(title); }, std::chrono::seconds(10))) return true;
    // Asked again until it holds: a request can lose against the dialog's own departure.
    const bool mainHasKeyboard = waitUntil(
        [&] {
            const auto main = mainWindow();
            QString focused;
            // Without --sync the focus is only requested, so the window that really has it is
            // asked for and its ID compared; a lost request fails here and the next round repeats
            // it.
            return main && xdotool({"windowfocus", *main}) && xdotool({"getwindowfocus"}, &focused) && focused == *main;
        },
        std::chrono::seconds(10));
    return mainHasKeyboard || failed("the main window did not take the keyboard back");
}

// One frame goes through a lossless PNG, so colours can be compared with narrow tolerances.
// Failure gives a null image, in which the colour searches of screen_match.cpp find nothing.
QImage ProgramInstance::screenshot(const QString& savedAs) {
    const QString path = savedAs.isEmpty() ? home_.filePath(QStringLiteral("screen.png")) : savedAs;
    QProcess grab;
    grab.start(QStringLiteral("gst-launch-1.0"),
               {"-q", "ximagesrc", QStringLiteral("display-name=") + display_, "num-buffers=1", "!", "videoconvert",
                "!", "pngenc", "!", "filesink", QStringLiteral("location=") + path});
    if (!grab.waitForFinished(kToolLimitMs) || grab.exitCode() != 0) return {};
    return QImage(path);
}

bool ProgramInstance::xdotool(const QStringList& arguments, QString* output) const {
    const auto printed = runOnDisplay(display_, QStringLiteral("xdotool"), arguments);
    if (printed && output != nullptr) *output = *printed;
    return printed.has_value();
}

}  // namespace lumaris::program::testing
