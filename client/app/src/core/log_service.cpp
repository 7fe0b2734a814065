/*
 * Formats log records, queues them in memory and lets one background thread write them to a file
 * per day, split into pieces when it grows too large. Callers add to pending_ under mutex_; the
 * writer takes the whole queue and writes it unlocked, so disk work does not hold callers up. Once
 * that thread runs, it alone writes and switches the file; the destructor closes it after joining.
 * Until initialize succeeds, records go to the console instead.
 */
#include "core/log_service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "core/log_redaction.hpp"
#include "core/own_files.hpp"

namespace lumaris::app {
namespace {

const QString kRole = QStringLiteral("client");
const QString kTag = QStringLiteral("LogService");
// Records waiting past this size wake the writer early, so the queue stays small.
constexpr qsizetype kEagerWriteBytes = 256 * 1024;

QString logFileName(QDate date) {
    return date.toString(QStringLiteral("yyyy-MM-dd")) + u'-' + kRole + QStringLiteral(".log");
}

// Control characters, the Unicode line and paragraph separators, and the bidirectional embeddings,
// overrides and isolates, which reorder what follows them on screen.
bool mustBeEscaped(char16_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// Messages carry what peers sent (paths, ids, names): a line break or another control character
// among it would let them forge records of their own, or garble the terminal, and a bidirectional
// override would make a record read otherwise than it was written.
QString escapeControlCharacters(const QString& text) {
    if (std::ranges::none_of(text, [](QChar c) { return mustBeEscaped(c.unicode()); })) return text;
    QString escaped;
    escaped.reserve(text.size() + 16);
    for (const QChar c : text) {
        const char16_t code = c.unicode();
        if (!mustBeEscaped(code)) {
            escaped += c;
        } else if (code == u'\n') {
            escaped += QStringLiteral("\\n");
        } else if (code == u'\r') {
            escaped += QStringLiteral("\\r");
        } else if (code == u'\t') {
            escaped += QStringLiteral("\\t");
        } else if (code <= 0xFF) {
            escaped += QStringLiteral("\\x%1").arg(static_cast<uint>(code), 2, 16, QLatin1Char('0'));
        } else {
            escaped += QStringLiteral("\\u%1").arg(static_cast<uint>(code), 4, 16, QLatin1Char('0'));
        }
    }
    return escaped;
}

QString recordText(LogLevel level, const QString& tag, const QString& message) {
    // The tag is escaped along with the message, and before fileLine adds its line break, so each
    // record takes exactly one line.
    return escapeControlCharacters(u'[' + levelName(level) + QStringLiteral("] [") + tag + QStringLiteral("] ") +
                                   message);
}

QByteArray fileLine(const QDateTime& time, const QString& record) {
    return (u'[' + time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) + QStringLiteral("] ") + record + u'\n')
        .toUtf8();
}

bool transportLoggingRequested() {
    return qEnvironmentVariable("LUMARIS_TRANSLOG").toLower() == u"true";
}

}  // namespace

QString levelName(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return QStringLiteral("DEBUG");
        case LogLevel::Info:
            return QStringLiteral("INFO");
        case LogLevel::Warn:
            return QStringLiteral("WARN");
        case LogLevel::Error:
            return QStringLiteral("ERROR");
    }
    return {};
}

void printToConsole(const QString& line) {
    std::fputs((line.toUtf8() + '\n').constData(), stdout);
    // Without the flush, a line would sit in the buffer when stdout is a pipe or a file.
    std::fflush(stdout);
}

LogService::LogService(Clock& clock, LogServiceOptions options) : clock_(clock), options_(std::move(options)) {}

LogService::~LogService() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so that the writer cannot miss it between testing its condition and
        // going to sleep.
        stopping_ = true;
    }
    wake_.notify_all();
    // Waits until the writer has worked off the queue; only then may the file be closed. There is
    // no thread to join when initialize did not succeed.
    if (writer_.joinable()) writer_.join();
    if (file_.isOpen()) file_.close();
}

void LogService::initialize() {
    std::lock_guard lock(mutex_);
    // A failed attempt leaves this false, so initialize can be called again.
    if (initialized_) return;
    const bool translog = transportLoggingRequested();
    if (options_.logsDirectory.isEmpty()) {
        options_.console(QStringLiteral("Failed to initialize LogService: no application-support directory"));
        return;
    }
    auto directory = openOwnDirectory(options_.trustedDirectory, options_.logsDirectory);
    if (!directory) {
        options_.console(QStringLiteral("Failed to initialize LogService: cannot create directory %1: %2")
                             .arg(options_.logsDirectory, ownFileErrorText(directory.error())));
        return;
    }
    directory_ = std::move(*directory);
    const QDateTime now = clock_.now();
    currentDate_ = now.date();
    if (auto opened = openFileFor(currentDate_); !opened) {
        options_.console(QStringLiteral("Failed to initialize LogService: ") + opened.error());
        return;
    }
    // Set before the first record, which would otherwise go to the console. The new thread waits
    // for the mutex until this method returns.
    initialized_ = true;
    writer_ = std::thread([this] { runWriter(); });
    writeRecord(LogLevel::Info, kTag,
                QStringLiteral("Log file initialized: %1 (role: %2, translog: %3)")
                    .arg(options_.logsDirectory + u'/' + fileName_, kRole,
                         translog ? QStringLiteral("true") : QStringLiteral("false")));
    deleteExpiredLogs(directory_.get(), now, options_.console);
}

bool LogService::isInitialized() const {
    std::lock_guard lock(mutex_);
    return initialized_;
}

void LogService::log(LogLevel level, const QString& tag, const QString& message) {
    std::lock_guard lock(mutex_);
    // Redaction must see the raw message: it ends a secret at whitespace, and a line break already
    // escaped to "\n" would no longer end it.
    writeRecord(level, tag, redactSecrets(message));
}

void LogService::flush() {
    std::unique_lock lock(mutex_);
    if (!initialized_) return;
    // Fixes the goal at the records queued so far, so that a steady stream of new ones cannot
    // prolong the wait: with 12 queued and 9 written, it ends once the count reaches 12.
    const std::uint64_t target = queued_;
    urgent_ = true;
    wake_.notify_all();
    written_.wait(lock, [&] { return writtenCount_ >= target || stopping_; });
}

std::vector<DiagnosticLogFile> LogService::collectDiagnosticLogs() {
    // Comes before the lock below, which flush takes itself.
    flush();
    int directory = -1;
    {
        std::lock_guard lock(mutex_);
        if (!initialized_) return {};
        directory = directory_.get();
    }
    // Reads the files without the lock, so logging goes on meanwhile.
    return collectLogFiles(directory);
}

// Under the lock.
void LogService::writeRecord(LogLevel level, const QString& tag, const QString& message) {
    const QString record = recordText(level, tag, message);
    if (!initialized_) {
        options_.console(record);
        return;
    }
    // The time is taken here, under the lock, not when the record is written, so it tells when the
    // event was logged and follows the order of the queue.
    enqueue(clock_.now(), record, level == LogLevel::Warn || level == LogLevel::Error);
}

// Under the lock.
void LogService::enqueue(const QDateTime& time, const QString& record, bool urgent) {
    QByteArray line = fileLine(time, record);
    pendingBytes_ += line.size();
    pending_.push_back({time, std::move(line)});
    ++queued_;
    if (urgent || pendingBytes_ >= kEagerWriteBytes) {
        urgent_ = true;
        wake_.notify_all();
    }
}

void LogService::runWriter() {
    std::unique_lock lock(mutex_);
    while (true) {
        // The condition is tested before sleeping, so a wake-up sent while a batch was being
        // written is not lost. Otherwise the interval passes and whatever has gathered is written.
        wake_.wait_for(lock, kLazyWriteInterval, [&] { return urgent_ || stopping_; });
        std::vector<PendingRecord> batch = std::exchange(pending_, {});
        // Read under the same lock as the exchange, so it counts just the records up to the end of
        // this batch.
        const std::uint64_t batchEnd = queued_;
        pendingBytes_ = 0;
        urgent_ = false;
        // Read before the lock is released: a stop that arrives during the write leads to another
        // round.
        const bool last = stopping_;
        lock.unlock();
        writeBatch(batch);
        lock.lock();
        // Raised only after writeBatch has flushed the file, so a caller returning from flush()
        // finds its records there.
        writtenCount_ = batchEnd;
        written_.notify_all();
        // Records queued during the last write still get a round of their own.
        if (last && pending_.empty()) return;
    }
}

// Writer thread. The record that notices a new day still goes to the previous day's file; the
// switch follows it.
void LogService::writeBatch(std::vector<PendingRecord>& batch) {
    for (const PendingRecord& record : batch) {
        // An empty file takes a record of any size, so an oversized one does not leave an empty
        // piece behind. With a limit of 1000, a file of 990 bytes takes a line of 10 but starts a
        // new piece for one of 20.
        if (fileBytes_ > 0 && fileBytes_ + record.line.size() > options_.maxFileBytes) startNextPiece(record.time);
        append(record.line);
        if (record.time.date() != currentDate_) rotateTo(record.time);
    }
    if (file_.isOpen()) file_.flush();
}

// Writer thread.
void LogService::append(const QByteArray& line) {
    if (!file_.isOpen()) return;
    file_.write(line);
    fileBytes_ += line.size();
}

// Writer thread.
void LogService::rotateTo(const QDateTime& time) {
    // Set before the open, so that a failure is not tried and reported again for every further
    // record of that day.
    currentDate_ = time.date();
    if (auto opened = openFileFor(currentDate_); !opened) {
        options_.console(QStringLiteral("Log rotation failed: ") + opened.error());
        return;
    }
    // Appended directly: writeRecord needs the lock, which is not held here, and would place the
    // line behind records already queued.
    append(fileLine(time, recordText(LogLevel::Info, kTag,
                                     QStringLiteral("Log file rotated for new day: ") +
                                         currentDate_.toString(QStringLiteral("yyyy-MM-dd")))));
    deleteExpiredLogs(directory_.get(), time, options_.console);
}

// Writer thread. The day's file keeps its name, where a reader and the diagnostic upload look
// first; its earlier pieces keep the date, so they expire with it.
void LogService::startNextPiece(const QDateTime& time) {
    // Closing writes out what is still buffered before the file is renamed.
    file_.close();
    const auto piece = [&](int number) { return QFile::encodeName(fileName_ + u'.' + QString::number(number)); };
    const int fd = directory_.get();
    // At least one piece is kept, as the full file needs a name to move to.
    const int kept = std::max(options_.keptPieces, 1);
    ::unlinkat(fd, piece(kept).constData(), 0);
    // Goes from the highest number down, so no piece overwrites one not yet moved: with 3 kept, .3
    // is deleted, .2 becomes .3, .1 becomes .2, and the current file becomes .1.
    for (int number = kept - 1; number >= 1; --number) {
        ::renameat(fd, piece(number).constData(), fd, piece(number + 1).constData());
    }
    ::renameat(fd, QFile::encodeName(fileName_).constData(), fd, piece(1).constData());
    // The rename has freed the day's name, so this creates a new file under it.
    if (auto opened = openFileFor(currentDate_); !opened) {
        options_.console(QStringLiteral("Log rotation failed: ") + opened.error());
        return;
    }
    append(fileLine(time, recordText(LogLevel::Info, kTag,
                                     QStringLiteral("Log file reached %1 bytes; earlier records are in %2")
                                         .arg(options_.maxFileBytes)
                                         .arg(QFile::decodeName(piece(1))))));
}

std::expected<void, QString> LogService::openFileFor(QDate date) {
    if (file_.isOpen()) file_.close();
    fileName_ = logFileName(date);
    const QString path = options_.logsDirectory + u'/' + fileName_;
    auto opened = openOwnFile(directory_.get(), fileName_, O_WRONLY | O_APPEND | O_CREAT);
    if (!opened) {
        return std::unexpected(QStringLiteral("cannot open %1: %2").arg(path, ownFileErrorText(opened.error())));
    }
    if (!file_.open(opened->get(), QIODevice::WriteOnly | QIODevice::Append, QFileDevice::AutoCloseHandle)) {
        return std::unexpected(QStringLiteral("cannot open %1: %2").arg(path, file_.errorString()));
    }
    // file_ now closes the descriptor; on the failed open above, the first owner still does.
    opened->release();
    // The file may hold records of an earlier run that day, which count toward the size limit.
    fileBytes_ = file_.size();
    return {};
}

}  // namespace lumaris::app
