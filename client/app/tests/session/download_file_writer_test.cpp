/*
 * The tests open a writer on a partial path, queue pieces with append and end with finish, which
 * moves the file to its target, or abort, which removes it. Append returns nothing, so progress
 * and failure come back through two callbacks that the fixture collects, and finish repeats the
 * failure as its result. A device that refuses writes and a pipe without a reader stand in for a
 * full disk and a stalled one.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "await_task.hpp"
#include "session/download_file_writer.hpp"

// A download's partial file written away from the UI loop: in order, with what is on disk and the
// first failure reported back, and no partial file left when it fails.
namespace lumaris::app {
namespace {

namespace fs = std::filesystem;
using testing::waitUntil;
using testing::waitWithin;

// Reads raw bytes without newline translation; a file that cannot be opened reads as an empty
// string.
std::string contentsOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class DownloadFileWriterTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(base_.isValid()); }
    std::string path(const char* name) const { return base_.filePath(QString::fromLatin1(name)).toStdString(); }

    // The callbacks write into the fixture through this, so a writer must not outlive the test
    // object that made it.
    DownloadFileWriter writerAt(const std::string& partial) {
        return DownloadFileWriter(
            QString::fromStdString(partial), [this](std::uint64_t bytes) { onDisk_.push_back(bytes); },
            [this](QString reason) { failures_ << reason; });
    }

    QTemporaryDir base_;
    // One running total of bytes for each reported write, not the size of the piece. Tests read it
    // without a lock, so the callbacks have to run on the test's thread.
    std::vector<std::uint64_t> onDisk_;
    QStringList failures_;
};

TEST_F(DownloadFileWriterTest, AppendsReachTheDiskInOrderAndTheFileTakesTheTargetsPlace) {
    std::ofstream(path("target.bin")) << "old";
    auto writer = writerAt(path("target.bin.part"));
    // A wait that runs out is turned into a failed open, so both cases stop the test here.
    ASSERT_TRUE(waitWithin(writer.open()).value_or(std::unexpected(QString())));
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        // Lengths and letters differ from piece to piece, so a swapped or lost piece changes the
        // contents. The lengths run from 1000 to 1099 and add up to 104,950 bytes.
        const QByteArray piece(1000 + i, static_cast<char>('a' + i % 26));
        expected += piece.toStdString();
        writer.append(piece);
    }
    const auto finished = waitWithin(writer.finish(QString::fromStdString(path("target.bin"))));
    ASSERT_TRUE(finished && *finished);
    EXPECT_EQ(**finished, expected.size());
    EXPECT_EQ(contentsOf(path("target.bin")), expected);
    EXPECT_FALSE(fs::exists(path("target.bin.part")));
    // Finish may return before the last progress report has been delivered, so the full count is
    // awaited.
    ASSERT_TRUE(waitUntil([&] { return onDisk_.size() == 100; }));
    EXPECT_EQ(onDisk_.front(), 1000u);
    EXPECT_EQ(onDisk_.back(), expected.size());
    EXPECT_TRUE(failures_.isEmpty());
}

TEST_F(DownloadFileWriterTest, AFailedWriteIsReportedOnceWithTheSystemsReasonAndLeavesNoPartialFile) {
    // Every write to /dev/full fails as on a full disk.
    fs::create_symlink("/dev/full", path("full.part"));
    auto writer = writerAt(path("full.part"));
    ASSERT_TRUE(waitWithin(writer.open()).value_or(std::unexpected(QString())));
    // Three writes are queued but just one failure may be reported, and the file must not look
    // finished because later pieces were dropped.
    for (int i = 0; i < 3; ++i) writer.append(QByteArray(4096, 'x'));
    const auto finished = waitWithin(writer.finish(QString::fromStdString(path("target.bin"))));
    ASSERT_TRUE(finished);
    ASSERT_FALSE(*finished);
    EXPECT_EQ(finished->error(), QStringLiteral("No space left on device"));
    EXPECT_EQ(failures_, QStringList{QStringLiteral("No space left on device")});
    EXPECT_TRUE(onDisk_.empty());
    // symlink_status looks at the link itself and not at the device behind it, so this shows that
    // the partial name is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("full.part"))));
    EXPECT_FALSE(fs::exists(path("target.bin")));
}

TEST_F(DownloadFileWriterTest, AWriteThatBlocksHoldsTheWorkerAndNotTheLoop) {
    // Opening a pipe for writing waits for its reader.
    ASSERT_EQ(::mkfifo(path("pipe.part").c_str(), 0600), 0);
    auto writer = writerAt(path("pipe.part"));
    bool opened = false;
    // The lambda captures nothing and takes its state as parameters, because captures would die
    // with the temporary lambda while the coroutine is still suspended. Parameters are kept in the
    // coroutine's frame; the flag is held by reference and must outlive it.
    auto opening = [](QCoro::Task<std::expected<void, QString>> task, bool& done) -> QCoro::Task<> {
        co_await std::move(task);
        done = true;
    }(writer.open(), opened);
    // Queued while the open is still blocked, so it must be kept and written once the open
    // succeeds.
    writer.append(QByteArray("first"));
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(5);
    // Ten ticks of a 5 ms timer can only arrive if the event loop keeps turning during the blocked
    // open.
    EXPECT_TRUE(waitUntil([&] { return ticks >= 10; }));
    EXPECT_FALSE(opened);

    // A non-blocking open for reading returns at once even without a writer, and its presence
    // releases the writer's open.
    const int reader = ::open(path("pipe.part").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(waitUntil([&] { return opened && onDisk_.size() == 1; }));
    char bytes[16] = {};
    EXPECT_EQ(::read(reader, bytes, sizeof bytes), 5);
    EXPECT_EQ(std::string(bytes), "first");
    ::close(reader);
    ASSERT_TRUE(waitWithin(writer.abort()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("pipe.part"))));
}

}  // namespace
}  // namespace lumaris::app
