#pragma once

#include <QProcess>
#include <QString>

#include <chrono>

namespace lumaris::program::testing {

// A 440 Hz tone played into the default output of the PulseAudio server `server` while it lives.
class Tone {
public:
    explicit Tone(const QString& server);
    ~Tone();

    Tone(const Tone&) = delete;
    Tone& operator=(const Tone&) = delete;

    bool playing() const { return player_.state() == QProcess::Running; }

private:
    QProcess player_;
};

// The root mean square (0..32767) of what the output `sink` of the PulseAudio server `server`
// played during `span`, read from its monitor; a negative value when it could not be read.
double loudness(const QString& server, const QString& sink, std::chrono::milliseconds span);

}  // namespace lumaris::program::testing
