#pragma once

#include <QProcess>
#include <QStringList>

#include "x_desktop.hpp"

// The keyboard of the test program's own X server, driven as a person's would be.
namespace lumaris::app::testing {

// A keyboard layout (with xkb options, as "korean:ralt_hangul") for the life of the object; the
// US layout without options again afterwards, as the other tests of the program expect.
class ScopedKeyboardLayout {
public:
    explicit ScopedKeyboardLayout(const QString& layout, const QStringList& options = {}) {
        QStringList arguments = {QStringLiteral("-layout"), layout, QStringLiteral("-option"), QString()};
        for (const QString& option : options) arguments << QStringLiteral("-option") << option;
        set_ = setxkbmap(arguments);
    }
    ~ScopedKeyboardLayout() {
        setxkbmap({QStringLiteral("-layout"), QStringLiteral("us"), QStringLiteral("-option"), QString()});
    }
    ScopedKeyboardLayout(const ScopedKeyboardLayout&) = delete;
    ScopedKeyboardLayout& operator=(const ScopedKeyboardLayout&) = delete;

    bool set() const { return set_; }

private:
    static bool setxkbmap(const QStringList& arguments) {
        QProcess process;
        process.start(QStringLiteral("setxkbmap"), arguments);
        return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    }

    bool set_ = false;
};

}  // namespace lumaris::app::testing
