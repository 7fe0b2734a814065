/*
 * Small checks of the rules that the file transfer messages follow: which ids, names and paths are
 * accepted, how chunks are laid out in bytes, and how times and JSON fields are read. The
 * functions are called directly with literal input and share no state, except that the time test
 * changes the process's time zone and puts it back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "host/host_file_protocol.hpp"

namespace lumaris::app {
namespace {

std::vector<std::byte> bytesOf(std::initializer_list<int> values) {
    std::vector<std::byte> bytes;
    for (const int value : values) bytes.push_back(static_cast<std::byte>(value));
    return bytes;
}

TEST(HostFileProtocolTest, TransferIdsAndFileNamesAreCheckedInFull) {
    // The entry with the moved dash still has 36 characters, so the length alone does not decide;
    // dash positions and hex digits count too, in either letter case.
    const std::vector<std::pair<std::string, bool>> ids = {
        {"0f8b5a3e-9c1d-4e2f-8a7b-6c5d4e3f2a1b", true},   {"0F8B5A3E-9C1D-4E2F-8A7B-6C5D4E3F2A1B", true},
        {"0f8b5a3e9c1d-4e2f-8a7b-6c5d4e3f2a1b-", false},  {"0f8b5a3e-9c1d-4e2f-8a7b-6c5d4e3f2a1", false},
        {"0f8b5a3e-9c1d-4e2f-8a7b-6c5d4e3f2a1bb", false}, {"0f8b5a3g-9c1d-4e2f-8a7b-6c5d4e3f2a1b", false},
        {"../../../../../../../../../../etc/pa", false},
    };
    for (const auto& [id, safe] : ids) EXPECT_EQ(isSafeTransferId(id), safe) << id;

    // Only exactly "." and ".." are special, so "..." and ".hidden" pass. The explicit length of 3
    // keeps the zero byte in the string, which a plain literal would end at.
    const std::vector<std::pair<std::string, bool>> names = {
        {"report.pdf", true}, {".hidden", true}, {"...", true},
        {"", false},          {".", false},      {"..", false},
        {"a/b", false},       {"a\\b", false},   {std::string("a\0b", 3), false},
    };
    for (const auto& [name, safe] : names) EXPECT_EQ(isSafeFileName(name), safe) << name;

    EXPECT_TRUE(localHostIsAbsolutePath("/home/user"));
    EXPECT_FALSE(localHostIsAbsolutePath("home/user"));
    EXPECT_FALSE(localHostIsAbsolutePath(""));
    // A system call would stop at the zero byte and see only "/home", so such a path is refused.
    EXPECT_FALSE(localHostIsAbsolutePath(std::string("/home\0/x", 8)));
}

TEST(HostFileProtocolTest, ChunkIndexesUseTheirDirectionsByteOrder) {
    const std::string id = "0f8b5a3e-9c1d-4e2f-8a7b-6c5d4e3f2a1b";
    const auto chunk = downloadChunk(id, 0x01020304, bytesOf({0xaa, 0xbb}));
    // 36 bytes of id, 4 of index and 2 of payload; the index of a download is big-endian, so
    // 0x01020304 is sent as 1, 2, 3, 4.
    ASSERT_EQ(chunk.size(), 42u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(chunk.data()), 36), id);
    EXPECT_EQ(std::vector<std::byte>(chunk.begin() + 36, chunk.end()), bytesOf({1, 2, 3, 4, 0xaa, 0xbb}));

    std::vector<std::byte> upload(chunk.begin(), chunk.begin() + 36);
    // The four bytes read as 0x80000003; the parser drops bit 31 and yields 3.
    const auto index = bytesOf({0x03, 0x00, 0x00, 0x80, 0x11});  // 3 with bit 31 set, little-endian
    upload.insert(upload.end(), index.begin(), index.end());
    const auto parsed = parseUploadChunk(upload);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->transferId, id);
    EXPECT_EQ(parsed->index, 3u);
    EXPECT_EQ(std::vector<std::byte>(parsed->payload.begin(), parsed->payload.end()), bytesOf({0x11}));

    // At 39 bytes the index lacks its last byte. Growing to 40 appends a zero, which completes the
    // header and leaves an empty payload, and that is valid.
    upload.resize(39);
    EXPECT_FALSE(parseUploadChunk(upload));
    upload.resize(40);
    ASSERT_TRUE(parseUploadChunk(upload));
    EXPECT_TRUE(parseUploadChunk(upload)->payload.empty());
}

TEST(HostFileProtocolTest, ModifiedTimesShowMillisecondsOrMicroseconds) {
    const char* zone = std::getenv("TZ");
    // Copied into a string before setenv(), which may invalidate the pointer from getenv().
    const std::optional<std::string> previous = zone != nullptr ? std::optional<std::string>(zone) : std::nullopt;
    ASSERT_EQ(::setenv("TZ", "UTC", 1), 0);
    ::tzset();
    EXPECT_EQ(fileModifiedTime({1'700'000'000, 123'000'000}), "2023-11-14T22:13:20.123");
    EXPECT_EQ(fileModifiedTime({1'700'000'000, 0}), "2023-11-14T22:13:20.000");
    // The digits beyond microseconds are cut, not rounded: 123,456,789 ns gives .123456, where
    // rounding would give .123457.
    EXPECT_EQ(fileModifiedTime({1'700'000'000, 123'456'789}), "2023-11-14T22:13:20.123456");
    // A variable that was unset before is removed again, since an empty TZ is not the same as
    // none.
    if (previous) {
        ::setenv("TZ", previous->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST(HostFileProtocolTest, FieldsOfTheWrongTypeAreToldFromAbsentOnes) {
    const auto message = nlohmann::json::parse(
        R"({"path": "/x", "count": 3, "big": 18446744073709551615, "size": 2.5, "flag": true, "none": null})");
    // The outer result tells whether the type was right, the inner optional whether a value was
    // there; null counts as absent, not as a wrong type.
    EXPECT_EQ(textField(message, "path").value(), "/x");
    EXPECT_EQ(textField(message, "none").value(), std::nullopt);
    EXPECT_EQ(textField(message, "missing").value(), std::nullopt);
    EXPECT_FALSE(textField(message, "count"));
    EXPECT_EQ(integerField(message, "count").value(), 3);
    // 2^64 - 1 does not fit a signed 64-bit integer. Wrapped to -1 it would pass a size check, so
    // it must come out above the limit.
    EXPECT_GT(*integerField(message, "big").value(), kFileTransferSizeLimit);
    EXPECT_FALSE(integerField(message, "size"));
    EXPECT_FALSE(integerField(message, "path"));
    EXPECT_EQ(flagField(message, "flag").value(), true);
    EXPECT_FALSE(flagField(message, "count"));
}

TEST(HostFileProtocolTest, BrowseAndDesktopPathsFallBackWithoutHome) {
    EXPECT_EQ(localHostDefaultBrowsePath("/home/ada", "/work"), "/home/ada");
    EXPECT_EQ(localHostDefaultBrowsePath("", "/work"), "/work");
    EXPECT_EQ(localHostDefaultBrowsePath(std::nullopt, "/work"), "/work");
    EXPECT_EQ(localHostDesktopPath("/home/ada", "/work"), "/home/ada/Desktop");
    // Without a home the fallback directory is returned as it is, with no "Desktop" added.
    EXPECT_EQ(localHostDesktopPath(std::nullopt, "/work"), "/work");
}

}  // namespace
}  // namespace lumaris::app
