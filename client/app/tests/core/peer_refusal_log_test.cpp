#include "core/peer_refusal_log.hpp"

#include <gtest/gtest.h>

#include "qt_printers.hpp"

#include "fake_clock.hpp"
#include "log_capture.hpp"
#include "warning_capture.hpp"

namespace lumaris::app {
namespace {

using std::chrono::milliseconds;

Q_LOGGING_CATEGORY(refusalTestLog, "RefusalTest")

class PeerRefusalLogTest : public ::testing::Test {
protected:
    QStringList take() {
        const QStringList lines = warnings_.warnings();
        warnings_.clear();
        return lines;
    }

    testing::FakeClock clock_;
    testing::WarningCapture warnings_;
    std::optional<PeerRefusalLog> refusals_{std::in_place, clock_, refusalTestLog()};
};

QStringList repeated(const QString& line, int times) {
    QStringList lines;
    for (int i = 0; i < times; ++i) lines << line;
    return lines;
}

// A flood of one kind from one peer costs a few lines and one count a window, however long it lasts.
TEST_F(PeerRefusalLogTest, AFloodIsLoggedAFewTimesAndThenCountedOnceAWindow) {
    const QString line = QStringLiteral("Failed to handle input message: x is not an integer");
    for (int window = 0; window < 3; ++window) {
        SCOPED_TRACE(window);
        for (int i = 0; i < 10'000; ++i) refusals_->refuse("viewer-1", "Failed to handle input message", line);
        EXPECT_EQ(take(), repeated(line, PeerRefusalLog::kLinesPerWindow));
        clock_.advance(PeerRefusalLog::kWindow - milliseconds(1));
        EXPECT_EQ(take(), QStringList());
        clock_.advance(milliseconds(1));
        EXPECT_EQ(take(), QStringList{"Failed to handle input message: suppressed 9995 more from viewer-1"});
    }
    // A window that stayed within its lines ends without a count.
    refusals_->refuse("viewer-1", "kind", "one");
    clock_.advance(PeerRefusalLog::kWindow);
    EXPECT_EQ(take(), QStringList{"one"});
    EXPECT_EQ(clock_.pendingTimers(), 0u);
}

TEST_F(PeerRefusalLogTest, EachPeerAndKindHasItsOwnAllowance) {
    const int allowance = PeerRefusalLog::kLinesPerWindow;
    for (int i = 0; i < allowance + 3; ++i) refusals_->refuse("viewer-1", "A", "A from 1");
    refusals_->refuse("viewer-2", "A", "A from 2");
    refusals_->refuse("viewer-1", "B", "B from 1");
    for (int i = 0; i < 2; ++i) refusals_->refuse(QString(), "C", "C");
    QStringList expected = repeated("A from 1", allowance);
    expected << "A from 2"
             << "B from 1"
             << "C"
             << "C";
    EXPECT_EQ(take(), expected);

    // A count not yet written is written when the next peer comes and when the log goes; a count
    // without a peer names none.
    for (int i = 0; i < allowance; ++i) refusals_->refuse(QString(), "C", "C");
    take();
    refusals_->reset();
    EXPECT_EQ(take(), (QStringList{"C: suppressed 2 more", "A: suppressed 3 more from viewer-1"}));
    refusals_->refuse("viewer-1", "A", "A from 1");
    EXPECT_EQ(take(), QStringList{"A from 1"});
    for (int i = 0; i < allowance; ++i) refusals_->refuse("viewer-1", "A", "A from 1");
    take();
    refusals_.reset();
    EXPECT_EQ(take(), QStringList{"A: suppressed 1 more from viewer-1"});
    EXPECT_EQ(clock_.pendingTimers(), 0u);
}

// What a peer's requests made the host do is limited as its refusals are, at the level of its
// kind, count included; a line of any length is cut to a bound.
TEST_F(PeerRefusalLogTest, RecordsKeepTheirKindsLevelAndAreCutToABound) {
    // Takes the place of the fixture's capture while it lives.
    const testing::LogCapture records([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        return std::optional<QString>((type == QtInfoMsg ? QStringLiteral("info: ") : QStringLiteral("other: ")) +
                                      message);
    });
    for (int i = 0; i < PeerRefusalLog::kLinesPerWindow + 2; ++i) {
        refusals_->log(QtInfoMsg, "viewer-1", "Deleted", "Deleted: /home/u/a");
    }
    const QString line = QStringLiteral("Failed to delete: ") + QString(100'000, u'p');
    refusals_->refuse("viewer-1", "Failed to delete", line);
    refusals_->reset();

    QStringList expected = repeated("info: Deleted: /home/u/a", PeerRefusalLog::kLinesPerWindow);
    expected << "other: " + line.left(PeerRefusalLog::kMaxLineLength) +
                    QStringLiteral("... (%1 more characters)").arg(line.size() - PeerRefusalLog::kMaxLineLength)
             << "info: Deleted: suppressed 2 more from viewer-1";
    EXPECT_EQ(records.lines(), expected);
}

}  // namespace
}  // namespace lumaris::app
