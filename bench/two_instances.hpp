#pragma once

#include <QCoreApplication>
#include <QDateTime>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dev_service_process.hpp"
#include "log_records.hpp"
#include "program_instance.hpp"
#include "pulse_server.hpp"
#include "x_screen.hpp"

namespace lumaris::bench {

using Seconds = std::chrono::duration<double>;

// What carried a session, from the viewer's log records of it: the codecs it launched GameStream
// on or a launch that failed, and WebRTC when it took that path.
std::string route(const std::vector<app::testing::TimedLogRecord>& records);

// One session as the two instances logged it, read once the viewer has quit (its log is complete
// only then; the host's is written within a second): their records from the session's start on.
struct SessionLog {
    std::vector<app::testing::TimedLogRecord> viewer;
    std::vector<app::testing::TimedLogRecord> host;

    // When the viewer took the click on "Connect".
    std::optional<QDateTime> clickTaken() const;
    // How long after the viewer took the click it showed the host's screen, at `shown`.
    std::expected<Seconds, std::string> clickToPicture(const QDateTime& shown) const;
    // When each step of a WebRTC session's way to its picture was logged, in milliseconds after the
    // viewer took the click; a step that was not logged is left out.
    std::vector<std::pair<std::string, double>> webRtcSteps() const;
    std::string route() const { return lumaris::bench::route(viewer); }
};

// Runs the event loop, so that the instances' consoles are read, until `condition` holds or
// `limit` passes; the time at which the look that found it began.
template <typename Condition>
std::optional<std::chrono::steady_clock::time_point> whenHolds(Condition condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents();
        const auto looked = std::chrono::steady_clock::now();
        if (condition()) return looked;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
}

// What one session showed: when the host's screen appeared, and where the viewer shows the host's
// patch.
struct Shown {
    QDateTime at;
    QRect patch;
};

// Over an interval of streaming: each instance's CPU, in percent of one core, and how many
// different frames per second the viewer showed.
struct Load {
    double host = 0;
    double viewer = 0;
    double frameRate = 0;
};

// The service double, and a host and a viewer signed in with the same account: brought up once
// per run, so that a run signs in once. The viewer starts anew for each session, with the path's
// connection mode, and a session ends as a person ends it: the viewer quits. The host's screen
// shows a patch of one colour by which the viewer's first picture is recognised.
// LUMARIS_BENCH_HOST_SCREEN (WIDTHxHEIGHT, 1280x800 when unset) sizes the host's screen.
class TwoInstances {
public:
    // The pair, or why it cannot run here.
    static std::expected<TwoInstances*, std::string> get();
    // Ends the instances and the double, while the Qt application that they rely on still runs.
    static void end();

    // Lets the program's STUN server names lead to a STUN server that answers, or to none (their
    // lookup fails, as where no name service is reachable). Both instances read the names anew
    // for each connection.
    std::expected<void, std::string> setStunAnswering(bool answering);
    // Starts the viewer in `mode`, clicks "Connect" under the host and waits until it shows the
    // host's screen.
    std::expected<Shown, std::string> connect(const QString& mode);
    // The median time from painting the host's patch in a new colour until the viewer shows that
    // colour at `shownAt`.
    std::expected<Seconds, std::string> visibleDelay(QRect shownAt);
    // Changes the host's patch every frame for `span` and measures each instance's CPU and the
    // frames that the viewer shows at `shownAt` meanwhile.
    std::expected<Load, std::string> stream(std::chrono::milliseconds span, QRect shownAt);
    // The host's resident memory, once the host has had `settle` to let go of what a session held.
    std::optional<double> hostResidentMegabytes(std::chrono::milliseconds settle);
    // Quits the viewer; the host's side of the session ends with it.
    std::expected<void, std::string> leave();
    // The last session as the two instances logged it, once the viewer has quit.
    SessionLog lastSession() const;

    // The host's X display, on which a benchmark may show windows of its own.
    QString hostDisplay() const { return host_->display(); }
    // The viewer's screen, once a session has connected.
    const ScreenReader& viewerScreen() const { return *viewerScreen_; }

private:
    TwoInstances() = default;

    static std::unique_ptr<TwoInstances>& current();
    std::expected<void, std::string> bringUp();
    QString hostsFile() const { return directory_.filePath(QStringLiteral("hosts")); }

    QTemporaryDir directory_;
    QByteArray systemHosts_;
    std::unique_ptr<QProcess> stun_;
    platform::testing::PulseServer hostSound_;
    platform::testing::PulseServer viewerSound_;
    std::unique_ptr<app::testing::DevServiceProcess> service_;
    std::unique_ptr<program::testing::ProgramInstance> host_;
    std::unique_ptr<program::testing::ProgramInstance> viewer_;
    std::unique_ptr<ColourPatch> patch_;
    std::unique_ptr<ScreenReader> viewerScreen_;
    QDateTime sessionStart_;
};

}  // namespace lumaris::bench
