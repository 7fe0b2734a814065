/*
 * These are table-like checks of free functions that turn text or bytes from the host into values,
 * or refuse them, and that build the bytes the viewer sends. Names and paths are checked before
 * they touch the local disk, and addresses before a connection is tried. Incoming messages are
 * read in two stages: a cheap look at type and request id, then a full reader that refuses what is
 * malformed. Failures come back as empty or error results, so most cases compare a returned value
 * with the expected one.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include "session/file_chunk_frame.hpp"
#include "session/file_listing_part.hpp"
#include "session/file_message_head.hpp"
#include "session/file_transfer_paths.hpp"
#include "session/file_transfer_types.hpp"
#include "session/tcp_file_transfer.hpp"
#include "session/tcp_lan_candidates.hpp"
#include "session/tcp_transfer_offer.hpp"

// The viewer's file-transfer rules that need no peer: names and paths, the same-LAN candidates,
// the bytes of headers and frames, and how messages and listing parts are read.
namespace lumaris::app {
namespace {

// Both slash and backslash end a folder, whatever system the host runs, and only the last part
// counts. A path that ends in a separator has no last part, a part of one or two dots names a
// folder, and control characters are refused, from NUL up to 0x7f.
TEST(FileTransferRules, UnsafeDownloadNamesFromTheHostAreRefused) {
    const QString nul = QStringLiteral("a") + QChar(u'\0') + QStringLiteral("b");
    const QStringList unsafe{QString(),
                             QStringLiteral("/srv/"),
                             QStringLiteral("C:\\Data\\"),
                             QStringLiteral("."),
                             QStringLiteral("/srv/.."),
                             QStringLiteral("C:\\Data\\.."),
                             QStringLiteral("..\\..\\.bashrc/.."),
                             nul,
                             QStringLiteral("/srv/tab\tname"),
                             QStringLiteral("/srv/line\nbreak"),
                             QStringLiteral("/srv/esc\x1b[31m"),
                             QStringLiteral("/srv/del\x7f")};
    for (const QString& path : unsafe) {
        const auto name = safeDownloadFileName(path);
        ASSERT_FALSE(name) << path.toStdString();
        EXPECT_EQ(name.error().text, kUnsafeDownloadName.toString());
    }
    // Leading dots are fine as long as the name is more than "." or "..", and so are spaces and
    // letters beyond ASCII. In "mixed/dir\tail.bin" the later separator wins, which gives
    // "tail.bin".
    const std::vector<std::pair<QString, QString>> safe{
        {QStringLiteral("/srv/report.pdf"), QStringLiteral("report.pdf")},
        {QStringLiteral("C:\\Users\\bob\\a b.txt"), QStringLiteral("a b.txt")},
        {QStringLiteral("/srv/..hidden"), QStringLiteral("..hidden")},
        {QStringLiteral("mixed/dir\\tail.bin"), QStringLiteral("tail.bin")},
        {QStringLiteral("/srv/데이터.txt"), QStringLiteral("데이터.txt")}};
    for (const auto& [path, expected] : safe) EXPECT_EQ(safeDownloadFileName(path).value_or(QString()), expected);
}

// The target is accepted only when the name is a single part and the folder already exists; a
// missing folder is refused, not created.
TEST(FileTransferRules, ADownloadLandsDirectlyInTheChosenFolder) {
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    const QString folder = base.filePath(QStringLiteral("downloads"));
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_EQ(downloadTargetPath(folder, QStringLiteral("a.txt")).value_or(QString()),
              folder + QStringLiteral("/a.txt"));

    for (const QString& name :
         {QStringLiteral(".."), QStringLiteral("."), QStringLiteral("sub/a.txt"), QStringLiteral("../a.txt")}) {
        EXPECT_FALSE(downloadTargetPath(folder, name)) << name.toStdString();
    }
    EXPECT_FALSE(downloadTargetPath(base.filePath(QStringLiteral("missing")), QStringLiteral("a.txt")));
}

// The join follows the remote folder's own style: a backslash for "C:\Data", a slash for "/srv",
// and no second separator when the folder already ends in one.
TEST(FileTransferRules, UploadTargetsAndAcceptedListingPaths) {
    EXPECT_EQ(uploadRemotePath(QStringLiteral("C:\\Data"), QStringLiteral("a.txt")), QStringLiteral("C:\\Data\\a.txt"));
    EXPECT_EQ(uploadRemotePath(QStringLiteral("/srv/"), QStringLiteral("a.txt")), QStringLiteral("/srv/a.txt"));
    EXPECT_EQ(uploadRemotePath(QStringLiteral("/srv"), QStringLiteral("a.txt")), QStringLiteral("/srv/a.txt"));

    // The empty path is accepted too; the listing test for the legacy channel asks for it.
    for (const QString& path : {QString(), QStringLiteral("C:\\Users"), QStringLiteral("d:/data"),
                                QStringLiteral("/home/a"), QStringLiteral("\\\\server\\share")}) {
        EXPECT_TRUE(isAcceptedListingPath(path)) << path.toStdString();
    }
    // A drive letter needs a separator after it, so "C:" alone fails, and the last path fails by
    // length: one slash and 4096 letters make 4097 characters.
    for (const QString& path : {QStringLiteral("relative/dir"), QStringLiteral("C:"),
                                QStringLiteral("/a") + QChar(u'\0'), QStringLiteral("/") + QString(4096, u'a')}) {
        EXPECT_FALSE(isAcceptedListingPath(path)) << path.left(20).toStdString();
    }
}

// An offered address passes when it is a well-formed private or loopback IPv4 literal and shares
// its first three numbers with one of the viewer's own addresses.
TEST(FileTransferRules, OnlyPrivateAddressesOnTheViewersOwnNetworkAreTried) {
    struct Case {
        const char* name;
        QStringList offered;
        QStringList local;
        QStringList expected;
    };
    const std::vector<Case> cases{
        {"same /24 only", {"192.168.1.20", "10.0.0.5"}, {"192.168.1.7"}, {"192.168.1.20"}},
        {"host names and IPv6 never",
         {"files.example", "fe80::1", "::1", "192.168.1.9"},
         {"192.168.1.7"},
         {"192.168.1.9"}},
        {"other private network", {"172.16.0.9"}, {"192.168.1.7"}, {}},
        {"public addresses never", {"8.8.8.8"}, {"8.8.8.7"}, {}},
        {"nothing without a local address", {"192.168.1.20", "127.0.0.1"}, {}, {}},
        {"loopback only beside a local loopback", {"127.0.0.1", "192.168.1.20"}, {"127.0.0.1"}, {"127.0.0.1"}},
        {"malformed literals", {"192.168.1.256", "192.168.1", "0x7f.0.0.1", " 192.168.1.5"}, {"192.168.1.7"}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(reachableLanCandidates(c.offered, c.local), c.expected) << c.name;
    EXPECT_EQ(ipv4Slash24Prefix(QStringLiteral("192.168.1.7")), QStringLiteral("192.168.1"));
    EXPECT_FALSE(ipv4Slash24Prefix(QStringLiteral("host.local")));
    // The machine's own list leaves loopback out, so by the rule above an offered loopback address
    // is not tried with that list.
    for (const QString& address : localIpv4Addresses()) EXPECT_FALSE(address.startsWith(QStringLiteral("127.")));
}

TEST(FileTransferRules, HeaderOfferAndChunkFrameBytes) {
    const auto header = tcpTransferHeader("tok", TcpTransferKind::Download, QStringLiteral("/a.txt"), 0);
    ASSERT_TRUE(header);
    // The first part is 3 token bytes, 1 byte for the kind, 2 for the path length with the high
    // byte first, and 6 for the path, 12 in all; eight zero bytes follow for the last argument.
    // The length is given explicitly because the literal contains a zero byte that would otherwise
    // end it.
    EXPECT_EQ(*header, QByteArray("tok\x02\x00\x06/a.txt", 12) + QByteArray(8, '\0'));
    // The path length has two bytes, so it can be at most 65,535; 70,000 is refused instead of
    // being cut down to fit.
    EXPECT_FALSE(tcpTransferHeader("tok", TcpTransferKind::PathUpload, QString(70'000, u'a'), 1));

    const auto frame = uploadChunkFrame(QStringLiteral("short-id"), 0, std::vector<std::byte>(3));
    // 36 bytes of id, 4 bytes of number and 3 bytes of data make 43.
    ASSERT_EQ(frame.size(), 43u);
    // The id has 8 characters, so byte 8 is the first of the padding, which must be zero.
    EXPECT_EQ(frame[8], std::byte{0});
    // The number passed is 0, yet the last of its four bytes is 0x80, so a reader has to separate
    // that bit from the number.
    EXPECT_EQ(std::vector<std::byte>(frame.begin() + 36, frame.begin() + 40),
              (std::vector<std::byte>{std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0x80}}));
    // One byte short of the 40 that come before the data, so there is no complete frame head to
    // read.
    EXPECT_FALSE(parseDownloadChunk(std::vector<std::byte>(39)));

    // The result has two layers: empty when the text is not this message at all, otherwise either
    // an offer or the host's refusal with its text.
    const auto offer = parseTcpTransferInfo(
        R"({"type":"tcp_transfer_info","token":"t","port":4100,"addresses":["192.168.1.2",7,"files.example",)"
        R"("192.168.001.002","FE80::1","192.168.1.256"]})");
    ASSERT_TRUE(offer && *offer);
    EXPECT_EQ((*offer)->addresses, (QStringList{"192.168.1.2", "fe80::1"})) << "address literals, each once";
    const auto refusal = parseTcpTransferInfo(R"({"type":"tcp_transfer_info","error":"none here"})");
    ASSERT_TRUE(refusal && !*refusal);
    EXPECT_EQ(refusal->error().text, QStringLiteral("none here"));
    EXPECT_FALSE(parseTcpTransferInfo(R"({"type":"list_response"})"));
    EXPECT_FALSE(parseTcpTransferInfo("not json"));
}

TEST(FileTransferRules, EntriesNeedTheirRequiredKeys) {
    const auto entry = FileEntry::fromJson(
        nlohmann::json::parse(R"({"name":"a","path":"/a","is_directory":false,"size":5,"modified_time":"yesterday"})"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->size, 5);
    // A modification time that is not usable only leaves that field empty; the entry itself is
    // kept.
    EXPECT_FALSE(entry->modifiedTime);
    // The missing key that matters is is_directory, since entries without a size are accepted in
    // the listing tests below. A size that is present must be a number, as the next check shows.
    EXPECT_FALSE(FileEntry::fromJson(nlohmann::json::parse(R"({"name":"a","path":"/a"})")));
    EXPECT_FALSE(
        FileEntry::fromJson(nlohmann::json::parse(R"({"name":"a","path":"/a","is_directory":false,"size":"5"})")));
}

// Only keys of the outermost object count, in either order, and the first of two equal keys wins.
// A missing request id reads as empty, while a type that is missing or not a string gives no head.
TEST(FileTransferRules, AMessagesHeadIsItsTopLevelTypeAndRequestId) {
    struct Case {
        const char* text;
        std::optional<FileMessageHead> head;
    };
    const Case cases[] = {
        {R"({"type":"list_response","request_id":"r1","entries":[]})", FileMessageHead{"list_response", "r1"}},
        {R"({"entries":[{"type":"x","request_id":"inner"}],"path":{"type":"y"},"type":"list_response"})",
         FileMessageHead{"list_response", ""}},
        {R"({"request_id":"r2","type":"error","error":"no"})", FileMessageHead{"error", "r2"}},
        {R"({"type":"first","type":"second"})", FileMessageHead{"first", ""}},
        // Read no further than the head: what follows it is the full reader's to refuse.
        {R"({"type":"list_response","request_id":"r3",)", FileMessageHead{"list_response", "r3"}},
        {R"({"type":5,"request_id":"r4"})", std::nullopt},
        {R"([{"type":"list_response"}])", std::nullopt},
        {R"("type")", std::nullopt},
        {"{not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto head = readFileMessageHead(c.text);
        // Both sides must agree on being empty before either is read, so the comparisons below
        // never open an empty optional.
        ASSERT_EQ(head.has_value(), c.head.has_value());
        if (!head) continue;
        EXPECT_EQ(head->type, c.head->type);
        EXPECT_EQ(head->requestId, c.head->requestId);
    }
}

// The page is all or nothing for malformed input, while optional keys have defaults. The doubled
// backslashes sit in a raw string and are JSON escapes, so the path is read as C:\Photos.
TEST(FileTransferRules, AListingPartIsReadWholeOrRefused) {
    const auto part =
        readFileListingPart(R"({"type":"list_response","request_id":"r","path":"C:\\Photos","more":true,"entries":[)"
                            R"({"name":"a.jpg","path":"C:\\Photos\\a.jpg","is_directory":false,"size":5},)"
                            R"({"name":"b","path":"C:\\Photos\\b","is_directory":true}]})");
    ASSERT_TRUE(part) << part.error().toStdString();
    EXPECT_TRUE(part->more);
    EXPECT_EQ(part->path, QStringLiteral("C:\\Photos"));
    ASSERT_EQ(part->entries.size(), 2);
    EXPECT_EQ(part->entries[0].size, 5);
    EXPECT_TRUE(part->entries[1].isDirectory);

    // A path that breaks the listing rules is left out without refusing the message, and a missing
    // "more" means that this is the last part.
    const auto last = readFileListingPart(R"({"type":"list_response","path":"relative/dir","entries":[]})");
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->more);
    EXPECT_FALSE(last->path);

    // In order: an entry without is_directory, entries that are not an array, no entries, another
    // message type, and text that stops before its closing brace. The head reader accepts cut-off
    // text, so this reader is where it has to fail.
    for (const char* refused : {
             R"({"type":"list_response","entries":[{"name":"a","path":"/a"}]})",
             R"({"type":"list_response","entries":{"name":"a"}})",
             R"({"type":"list_response"})",
             R"({"type":"error","entries":[]})",
             R"({"type":"list_response","entries":[])",
         }) {
        EXPECT_FALSE(readFileListingPart(refused)) << refused;
    }
}

// A name is measured in the bytes the host sent, not in characters: 342 euro signs are 1,026 bytes.
TEST(FileTransferRules, AListingEntryWhoseNameOrPathIsLongerThanAFileSystemAllowsIsLeftOutAndCounted) {
    struct Case {
        const char* name;
        std::string entryName;
        std::string entryPath;
        bool kept;
    };
    // The euro sign takes three bytes in UTF-8, so 341 of them make 1,023 bytes, which pass, and
    // 342 do not. Counted as characters, both would be far below the limit.
    const std::string euro = "\xe2\x82\xac";
    const auto repeated = [](const std::string& text, std::size_t times) {
        std::string result;
        for (std::size_t n = 0; n < times; ++n) result += text;
        return result;
    };
    const Case cases[] = {
        {"name at the limit", std::string(kListingNameLimit, 'n'), "/d/n", true},
        {"name one byte over", std::string(kListingNameLimit + 1, 'n'), "/d/n", false},
        {"341 euro signs", repeated(euro, 341), "/d/e", true},
        {"342 euro signs", repeated(euro, 342), "/d/e", false},
        {"path at the limit", "p", "/" + std::string(kListingPathLimit - 1, 'p'), true},
        {"path one byte over", "p", "/" + std::string(kListingPathLimit, 'p'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The tested entry stands between two ordinary ones, which shows that leaving it out
        // neither ends the reading nor changes the order of the rest. In this notation a list of
        // key and value pairs becomes an object and a list of objects becomes an array.
        const nlohmann::json message{{"type", "list_response"},
                                     {"entries",
                                      {{{"name", "before"}, {"path", "/d/before"}, {"is_directory", false}},
                                       {{"name", c.entryName}, {"path", c.entryPath}, {"is_directory", true}},
                                       {{"name", "after"}, {"path", "/d/after"}, {"is_directory", false}}}}};
        const auto part = readFileListingPart(message.dump());
        // An oversized entry does not fail the part, unlike a malformed one; it is only missing
        // from the entries and counted in refused.
        ASSERT_TRUE(part) << part.error().toStdString();
        QStringList names;
        for (const FileEntry& entry : part->entries) names << entry.name;
        const QStringList expected = c.kept ? QStringList{"before", QString::fromStdString(c.entryName), "after"}
                                            : QStringList{"before", "after"};
        EXPECT_EQ(names, expected);
        EXPECT_EQ(part->refused, c.kept ? 0 : 1);
    }
}

}  // namespace
}  // namespace lumaris::app
