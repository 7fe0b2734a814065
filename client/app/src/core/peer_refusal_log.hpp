#pragma once

#include <QLoggingCategory>
#include <QString>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "core/clock.hpp"

namespace lumaris::app {

// Logs what a peer sends that is refused, and what a peer's requests make the host do, so that a
// peer repeating a message cannot fill the disk or push earlier records out of the log: of one
// kind from one peer, the first kLinesPerWindow records of a window are logged and the rest only
// counted, the count logged when the window ends; a line longer than kMaxLineLength is cut. UI
// thread; `clock` must outlive it.
class PeerRefusalLog {
public:
    static constexpr int kLinesPerWindow = 5;
    static constexpr std::chrono::milliseconds kWindow{60'000};
    static constexpr qsizetype kMaxLineLength = 1024;

    PeerRefusalLog(Clock& clock, const QLoggingCategory& category);
    // Writes the counts not yet written.
    ~PeerRefusalLog();

    PeerRefusalLog(const PeerRefusalLog&) = delete;
    PeerRefusalLog& operator=(const PeerRefusalLog&) = delete;

    // `kind` is the record's fixed text, `line` what to log; `peer` names the sender in the count
    // and may be empty where the owner serves one peer at a time. The first record of a window
    // sets the level of its kind's lines and count.
    void log(QtMsgType level, const QString& peer, const QString& kind, const QString& line);
    // A refusal: a warning.
    void refuse(const QString& peer, const QString& kind, const QString& line) { log(QtWarningMsg, peer, kind, line); }
    // Writes the counts not yet written and starts afresh, as for the next peer.
    void reset();

private:
    using Key = std::pair<QString, QString>;
    struct Window {
        QtMsgType level = QtWarningMsg;
        int logged = 0;
        std::uint64_t suppressed = 0;
        std::unique_ptr<ClockTimer> end;
    };

    void close(const Key& key, const Window& window);
    void write(QtMsgType level, const QString& line) const;

    Clock& clock_;
    const QLoggingCategory& category_;
    std::map<Key, Window> windows_;
};

}  // namespace lumaris::app
