#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QWidget>
#include <QWindow>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "await_task.hpp"

// A desktop on the test program's own X server: a window manager, and input made there as a
// person makes it.
namespace lumaris::app::testing {

// Runs xdotool on the test's display; true when it ran and succeeded within the limit.
inline bool xdotool(const QStringList& arguments, int limitMs = 10'000) {
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    return process.waitForFinished(limitMs) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Counts the input events of one type that reach the program's windows, so that a test goes on
// only once the input it made has been handled.
class WindowInputCounter final : public QObject {
public:
    explicit WindowInputCounter(QEvent::Type type) : type_(type) {
        QCoreApplication::instance()->installEventFilter(this);
    }

    int count() const { return count_; }

    // Waits until the count reaches `count`.
    bool waitFor(int count) const {
        return waitUntil([&] { return count_ >= count; });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == type_ && qobject_cast<QWindow*>(watched) != nullptr) ++count_;
        return false;
    }

private:
    const QEvent::Type type_;
    int count_ = 0;
};

// openbox on the program's X server for as long as the object lives: windows are placed,
// activated and given the keyboard's focus by a window manager, as on a desktop.
class WindowManager {
public:
    // How long a window may take to be mapped or focused through the window manager, another
    // process that a loaded machine may keep waiting for seconds.
    static constexpr int kMapLimitMs = 30'000;

    static bool available() {
        return !QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty() &&
               !QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty() &&
               !QStandardPaths::findExecutable(QStringLiteral("xprop")).isEmpty();
    }

    WindowManager() {
        process_.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
        running_ =
            process_.waitForStarted() && waitUntil([] { return managing(); }, std::chrono::milliseconds(kMapLimitMs));
        if (running_) waker_ = std::jthread(wakeUntilStopped);
    }

    ~WindowManager() {
        waker_.request_stop();
        if (waker_.joinable()) waker_.join();
        process_.terminate();
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(1000);
    }

    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    bool running() const { return running_; }

    // Raises and focuses `window` as a person does from a task bar, which the window manager grants
    // without weighing it as an application's attempt to steal the focus.
    static bool activate(const QWidget& window) {
        return xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(window.winId())},
                       kMapLimitMs);
    }

private:
    static QString xprop(const QStringList& arguments) {
        QProcess process;
        process.start(QStringLiteral("xprop"), arguments);
        if (!process.waitForFinished(5000) || process.exitCode() != 0) return {};
        return QString::fromUtf8(process.readAllStandardOutput());
    }

    // The window manager names itself on a window of its own, which the root window points to.
    static bool managing() {
        const QString check = xprop({QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
        const qsizetype at = check.indexOf(QStringLiteral("window id # "));
        if (at < 0) return false;
        const QString window = check.mid(at + 12).trimmed();
        return xprop({QStringLiteral("-id"), window, QStringLiteral("_NET_WM_NAME")}).contains(u"Openbox");
    }

    // openbox can leave an event that it read while waiting for a reply of its own (a window's
    // map request, say) unhandled until its next event arrives. A person's desktop always has a
    // next one; a test's display can have none for as long as the test waits, so the window
    // manager is given one every 200 ms: a change of a root window property that means nothing.
    static void wakeUntilStopped(std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any stopped;
        std::unique_lock lock(mutex);
        while (!stop.stop_requested()) {
            xprop({QStringLiteral("-root"), QStringLiteral("-f"), QStringLiteral("_LUMARIS_TEST_WAKE"),
                   QStringLiteral("8s"), QStringLiteral("-set"), QStringLiteral("_LUMARIS_TEST_WAKE"),
                   QStringLiteral("1")});
            stopped.wait_for(lock, stop, std::chrono::milliseconds(200), [] { return false; });
        }
    }

    QProcess process_;
    bool running_ = false;
    std::jthread waker_;
};

}  // namespace lumaris::app::testing
