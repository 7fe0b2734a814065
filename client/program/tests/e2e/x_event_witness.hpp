#pragma once

#include <QProcess>
#include <QRect>
#include <QString>

namespace lumaris::program::testing {

// A window on an X display that reports the button presses and the text typed into it (xev): what
// a person at that display would see arrive in a text field under the pointer.
class XEventWitness {
public:
    XEventWitness() = default;
    ~XEventWitness();

    XEventWitness(const XEventWitness&) = delete;
    XEventWitness& operator=(const XEventWitness&) = delete;

    // Opens the window at `area` of `display`; false when xev is missing or its window never shows.
    bool start(const QString& display, QRect area);
    QRect area() const { return area_; }
    int buttonPresses();
    // Gives the window the keyboard focus, as a window manager does for the window clicked: none
    // runs on a test's display.
    bool focus();
    // The characters of the key presses, in order, as the window's keyboard layout has them.
    QString typed();

private:
    void read();

    bool xdotool(const QStringList& arguments, QString* output = nullptr) const;

    QProcess xev_;
    QString display_;
    QString window_;
    QRect area_;
    QString output_;
};

}  // namespace lumaris::program::testing
