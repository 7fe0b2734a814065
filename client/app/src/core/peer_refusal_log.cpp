/*
 * Limits log output per pair of peer and kind, using a map of time windows. The first record of a
 * pair opens its window and starts a timer; later ones are written or counted until the timer
 * closes the window. Closing by timer, by reset or by destruction goes through the same summary,
 * so counted records are still reported.
 */
#include "core/peer_refusal_log.hpp"

namespace lumaris::app {

PeerRefusalLog::PeerRefusalLog(Clock& clock, const QLoggingCategory& category) : clock_(clock), category_(category) {}

PeerRefusalLog::~PeerRefusalLog() {
    reset();
}

void PeerRefusalLog::log(QtMsgType level, const QString& peer, const QString& kind, const QString& line) {
    Key key{peer, kind};
    auto [window, opened] = windows_.try_emplace(key);
    if (opened) {
        window->second.level = level;
        window->second.end = clock_.startTimer(kWindow, [this, key] {
            const auto ended = windows_.find(key);
            close(key, ended->second);
            windows_.erase(ended);
        });
    }
    // Of 8 records in one window, 5 are written and 3 counted, and the closing line says
    // "suppressed 3 more".
    if (window->second.logged < kLinesPerWindow) {
        ++window->second.logged;
        write(window->second.level, line);
        return;
    }
    ++window->second.suppressed;
}

void PeerRefusalLog::reset() {
    for (const auto& [key, window] : std::exchange(windows_, {})) close(key, window);
}

void PeerRefusalLog::close(const Key& key, const Window& window) {
    if (window.suppressed == 0) return;
    const auto& [peer, kind] = key;
    write(window.level, QStringLiteral("%1: suppressed %2 more%3")
                            .arg(kind)
                            .arg(window.suppressed)
                            .arg(peer.isEmpty() ? QString() : QStringLiteral(" from ") + peer));
}

void PeerRefusalLog::write(QtMsgType level, const QString& line) const {
    if (!category_.isEnabled(level)) return;
    const QString bounded =
        line.size() <= kMaxLineLength
            ? line
            : line.left(kMaxLineLength) + QStringLiteral("... (%1 more characters)").arg(line.size() - kMaxLineLength);
    const QMessageLogger logger;
    switch (level) {
        case QtInfoMsg:
            logger.info(category_).noquote() << bounded;
            return;
        // Fatal goes out as critical, since a Qt fatal message would end the process.
        case QtCriticalMsg:
        case QtFatalMsg:
            logger.critical(category_).noquote() << bounded;
            return;
        case QtDebugMsg:
            logger.debug(category_).noquote() << bounded;
            return;
        case QtWarningMsg:
            logger.warning(category_).noquote() << bounded;
            return;
    }
}

}  // namespace lumaris::app
