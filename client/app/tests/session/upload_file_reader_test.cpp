/*
 * Writes a file of known bytes, reads it back through the reader's awaitable calls and compares
 * both the block sizes and the content. The reader is opened first, which yields the file size,
 * and then asked for blocks until an empty one marks the end. Paths that are no regular file must
 * fail at the opening.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>

#include "await_task.hpp"
#include "session/upload_file_reader.hpp"

// A local file read away from the UI loop, block after block.
namespace lumaris::app {
namespace {

using testing::waitWithin;

TEST(UploadFileReaderTest, ReadsTheFileInWholeBlocksToItsEnd) {
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    const QString path = base.filePath(QStringLiteral("up.bin"));
    std::string content(2 * UploadFileReader::kBlockSize + 123, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    // The stream is a temporary, so the file is flushed and closed before the reader opens it;
    // binary mode keeps newline bytes as they are.
    std::ofstream(path.toStdString(), std::ios::binary) << content;

    UploadFileReader reader(path);
    const auto size = waitWithin(reader.open());
    ASSERT_TRUE(size && *size);
    EXPECT_EQ(**size, content.size());
    std::string read;
    std::vector<qsizetype> blocks;
    for (;;) {
        const auto block = waitWithin(reader.next());
        // The outer value says the wait finished, the inner one that the read worked. The end of
        // the file is therefore a successful read with no bytes, not an error.
        ASSERT_TRUE(block && *block);
        if ((*block)->bytes.isEmpty()) break;
        blocks.push_back((*block)->bytes.size());
        read += (*block)->bytes.toStdString();
    }
    EXPECT_EQ(blocks, (std::vector<qsizetype>{UploadFileReader::kBlockSize, UploadFileReader::kBlockSize, 123}));
    EXPECT_EQ(read, content);
}

TEST(UploadFileReaderTest, OnlyARegularFileOpens) {
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    for (const QString& path : {base.filePath(QStringLiteral("missing")), base.path()}) {
        UploadFileReader reader(path);
        const auto size = waitWithin(reader.open());
        ASSERT_TRUE(size);
        EXPECT_FALSE(*size) << path.toStdString();
    }
}

}  // namespace
}  // namespace lumaris::app
