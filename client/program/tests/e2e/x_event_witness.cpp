#include "x_event_witness.hpp"

#include <QRegularExpression>

#include "await_task.hpp"
#include "x_tool.hpp"

namespace lumaris::program::testing {

XEventWitness::~XEventWitness() {
    if (xev_.state() == QProcess::NotRunning) return;
    xev_.kill();
    xev_.waitForFinished(5000);
}

bool XEventWitness::start(const QString& display, QRect area) {
    area_ = area;
    display_ = display;
    // XLookupString writes the characters in the locale's encoding.
    QProcessEnvironment environment = environmentOnDisplay(display);
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    xev_.setProcessEnvironment(environment);
    const QString geometry =
        QStringLiteral("%1x%2+%3+%4").arg(area.width()).arg(area.height()).arg(area.x()).arg(area.y());
    // Line-buffered, or its reports would wait in a pipe buffer.
    xev_.start(QStringLiteral("stdbuf"),
               {"-oL", "xev", "-geometry", geometry, "-event", "keyboard", "-event", "button", "-event", "structure"});
    if (!xev_.waitForStarted(10000)) return false;
    const bool shown = app::testing::waitUntil(
        [this] {
            read();
            return output_.contains(QStringLiteral("MapNotify"));
        },
        std::chrono::seconds(10));
    if (!shown) return false;
    const auto window = findWindow(display_, {"--name", "^Event Tester$"});
    if (window) window_ = *window;
    return window.has_value();
}

bool XEventWitness::focus() {
    return xdotool({"windowfocus", "--sync", window_});
}

int XEventWitness::buttonPresses() {
    read();
    return int(output_.count(QStringLiteral("ButtonPress event")));
}

QString XEventWitness::typed() {
    read();
    // A key press reports its text on the line "XLookupString gives 1 bytes: (68) "h"", read from
    // its bytes, which name a control character (Enter's) too; releases report theirs as well, so
    // only the lines of press events count.
    static const QRegularExpression text(QStringLiteral("XLookupString gives [1-9][0-9]* bytes: \\(([0-9a-f ]+)\\)"));
    QString typed;
    bool press = false;
    for (const QString& line : output_.split(u'\n')) {
        if (line.startsWith(QStringLiteral("KeyPress event"))) press = true;
        if (line.startsWith(QStringLiteral("KeyRelease event"))) press = false;
        if (const auto match = text.match(line); press && match.hasMatch())
            typed += QString::fromUtf8(QByteArray::fromHex(match.captured(1).toLatin1()));
    }
    return typed;
}

bool XEventWitness::xdotool(const QStringList& arguments, QString* output) const {
    const auto printed = runOnDisplay(display_, QStringLiteral("xdotool"), arguments);
    if (printed && output != nullptr) *output = printed->section(u'\n', 0, 0).trimmed();
    return printed.has_value();
}

void XEventWitness::read() {
    output_ += QString::fromUtf8(xev_.readAllStandardOutput());
}

}  // namespace lumaris::program::testing
