/*
 * Plays a test tone into a PulseAudio server and measures how loud one of its sinks is, each
 * through a child process. A tone runs beside the measurement, which blocks its caller for the
 * whole span.
 */
#include "sound_check.hpp"

#include <QtEndian>

#include <cmath>

#include "await_task.hpp"

namespace lumaris::program::testing {

Tone::Tone(const QString& server) {
    player_.start(QStringLiteral("gst-launch-1.0"),
                  {"-q", "audiotestsrc", "is-live=true", "wave=sine", "freq=440", "volume=0.5", "!", "audioconvert",
                   "!", "pulsesink", QStringLiteral("server=") + server});
    player_.waitForStarted(10000);
}

Tone::~Tone() {
    // Also covers a player that never started or has ended by itself; a live source otherwise
    // plays on until killed.
    if (player_.state() == QProcess::NotRunning) return;
    player_.kill();
    player_.waitForFinished(5000);
}

double loudness(const QString& server, const QString& sink, std::chrono::milliseconds span) {
    QProcess recorder;
    recorder.start(QStringLiteral("parec"), {QStringLiteral("--server=") + server,
                                             QStringLiteral("--device=") + sink + QStringLiteral(".monitor"), "--raw",
                                             "--format=s16le", "--channels=1", "--rate=48000"});
    if (!recorder.waitForStarted(10000)) return -1;
    QByteArray samples;
    app::testing::waitUntil(
        [&] {
            // Never true, so that the wait lasts the full span while the output is gathered.
            samples += recorder.readAllStandardOutput();
            return false;
        },
        span);
    recorder.kill();
    recorder.waitForFinished(5000);
    // Takes what still lay in the pipe when the recorder ended.
    samples += recorder.readAllStandardOutput();
    // Two bytes a sample: one second is 96000 bytes, or 48000 samples. An odd last byte is
    // dropped.
    const auto count = samples.size() / 2;
    if (count == 0) return -1;
    double sum = 0;
    for (qsizetype i = 0; i < count; ++i) {
        const double sample = qFromLittleEndian<qint16>(samples.constData() + 2 * i);
        sum += sample * sample;
    }
    return std::sqrt(sum / double(count));
}

}  // namespace lumaris::program::testing
