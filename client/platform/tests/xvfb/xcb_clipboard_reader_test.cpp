/*
 * Runs an XcbClipboardReader against an Xvfb that each test starts for itself in SetUp. The
 * selection is owned either by an XSelectionOwner, told which target and bytes to offer or to
 * hang, or by an XclipOwner, a real xclip child process fed through a pipe. The fixture's read()
 * turns the reader's callback into a value to wait for, and changesBecome() polls the change count
 * until a new owner has been noticed. The tests keep three outcomes apart: an error, success
 * without an item, and success with one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "x_selection_owner.hpp"
#include "xcb_clipboard_reader.hpp"
#include "xvfb_server.hpp"

// The CLIPBOARD selection of an Xvfb of the test's own, read while other X clients own it: what
// they offer, an owner that never answers, more than the reader holds, and the changes of owner
// that it sees without asking anyone.
namespace lumaris::platform {
namespace {

using namespace std::chrono_literals;
using ::lumaris::testing::XSelectionOwner;
using ::lumaris::testing::XvfbServer;

// xclip owning the selection in the foreground, as a person's "xclip -selection clipboard" does;
// it answers large items in INCR steps whose announcement carries no size.
class XclipOwner {
public:
    // Null when xclip is not installed or the pipe or the fork fails. A returned owner does not
    // yet mean an owned selection: xclip claims it in its own time after reading its input, so a
    // caller has to wait for the change of owner before it reads.
    static std::unique_ptr<XclipOwner> start(const std::string& display, const std::string& data) {
        const auto program = XvfbServer::find_program("xclip");
        if (!program) return nullptr;
        int input[2];
        if (pipe(input) != 0) return nullptr;
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(input[0], STDIN_FILENO);
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, STDOUT_FILENO);
            dup2(quiet, STDERR_FILENO);
            close(input[0]);
            // The child's copy of the write end has to go as well: while it stayed open, xclip
            // would never see the end of its input.
            close(input[1]);
            // -quiet keeps xclip in the foreground, so the forked pid stays the selection's owner
            // and the destructor's SIGTERM reaches it.
            execl(program->c_str(), "xclip", "-quiet", "-display", display.c_str(), "-selection", "clipboard",
                  "-target", "UTF8_STRING", "-in", static_cast<char*>(nullptr));
            // Reached only when execl fails; _exit skips the exit handlers and stdio buffers
            // copied from the test process.
            _exit(127);
        }
        // With the parent's read end closed, writing to a child that has died fails instead of
        // blocking on a pipe nobody empties.
        close(input[0]);
        if (pid < 0) {
            close(input[1]);
            return nullptr;
        }
        auto owner = std::unique_ptr<XclipOwner>(new XclipOwner(pid));
        // An xclip that failed to start must fail the test, not end it with SIGPIPE.
        signal(SIGPIPE, SIG_IGN);
        // A write may take fewer bytes than it was given, so each pass goes on from the first byte
        // not yet taken.
        for (std::size_t at = 0; at < data.size();) {
            const ssize_t written = write(input[1], data.data() + at, data.size() - at);
            if (written <= 0) break;
            at += static_cast<std::size_t>(written);
        }
        close(input[1]);
        return owner;
    }

    ~XclipOwner() {
        if (pid_ <= 0) return;
        // Waiting after the signal reaps the child, so the selection's owner is really gone when
        // the destructor returns.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }

private:
    explicit XclipOwner(pid_t pid) : pid_(pid) {}
    pid_t pid_;
};

class XcbClipboardReaderTest : public ::testing::Test {
protected:
    // A skip or a failed assertion here keeps googletest from running the test body, so the bodies
    // can rely on `display` naming a started server.
    void SetUp() override {
        if (!XvfbServer::find_program("Xvfb")) GTEST_SKIP() << "Xvfb is needed";
        const auto started = XvfbServer::start(server_);
        ASSERT_TRUE(started) << "Xvfb did not come up";
        display = *started;
    }

    // One read to its answer; a failure of the test when none comes within 30 s.
    static XcbClipboardReader::Result read(XcbClipboardReader& reader) {
        // The callback shares the promise because its answer may come after the 30 s wait has
        // given up; a promise on this stack frame would be gone by then.
        auto answered = std::make_shared<std::promise<XcbClipboardReader::Result>>();
        auto answer = answered->get_future();
        reader.read([answered](XcbClipboardReader::Result result) { answered->set_value(std::move(result)); });
        if (answer.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "the read never answered";
            return std::unexpected(std::string("no answer"));
        }
        return answer.get();
    }

    // Polls every 5 ms for about 10 s at most. The match is exact: a count that has jumped past
    // `expected` between two polls, or that is absent, compares unequal and ends in false.
    static bool changesBecome(const XcbClipboardReader& reader, std::uint64_t expected) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (reader.change_count() != expected) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    std::string display;

private:
    XvfbServer server_;
};

// One reader serves all the cases in turn, so each read must find the new owner and keep nothing
// of the last. The Latin-1 case also checks conversion: 5 bytes offered as STRING come back as 7
// bytes of UTF-8, since ü and ß take two each.
TEST_F(XcbClipboardReaderTest, ReadsTextBeforePicturesWholeAlsoInIncrementsAndNothingWithoutAnOwner) {
    XcbClipboardReader reader(display.c_str());
    const auto nothing = read(reader);
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_FALSE(*nothing) << "nobody owns the clipboard";

    // Larger than one request may carry, so that it comes in INCR steps.
    std::string large(5'000'000, '\0');
    // Byte 0 is 'a', byte 25 'z' and byte 26 'a' again, so a step joined at the wrong offset
    // shifts the letters and shows, unless it is off by a multiple of 26.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    struct Case {
        const char* name;
        const char* target;
        std::string offered;
        ClipboardItem::Format format;
        std::string read;
    };
    const Case cases[] = {
        {"UTF-8 text", "UTF8_STRING", "Grüße ✓", ClipboardItem::Format::Text, "Grüße ✓"},
        {"Latin-1 text", "STRING",
         "Gr\xFC\xDF"
         "e",
         ClipboardItem::Format::Text, "Grüße"},
        {"text in increments", "UTF8_STRING", large, ClipboardItem::Format::Text, large},
        {"a picture in increments", "image/png", large, ClipboardItem::Format::Png, large},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // X keeps no copy of a selection's content; the owner itself answers each request, so it
        // has to live until the read has returned.
        const auto owner = XSelectionOwner::start(display, c.target, c.offered);
        ASSERT_TRUE(owner);
        const auto result = read(reader);
        ASSERT_TRUE(result) << result.error();
        ASSERT_TRUE(*result);
        EXPECT_EQ((*result)->format, c.format);
        // EXPECT_TRUE on the comparison, since EXPECT_EQ would print both strings of up to
        // 5,000,000 bytes on a mismatch.
        EXPECT_TRUE((*result)->bytes == c.read) << "read " << (*result)->bytes.size() << " bytes";
    }
    // Here an owner does exist, unlike in the first read, yet its zero bytes give no item rather
    // than a Text item without bytes.
    const auto empty = XSelectionOwner::start(display, "UTF8_STRING", "");
    ASSERT_TRUE(empty);
    const auto result = read(reader);
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result) << "empty text is nothing";
}

TEST_F(XcbClipboardReaderTest, AnOwnerThatNeverAnswersFailsTheReadAtItsLimitAndALaterOwnerIsReadAgain) {
    // The limit stays far below the 30 s of the read() helper, so the error that comes back is the
    // reader's own. The message expected below names the same 300 ms; change both together.
    XcbClipboardReader reader(display.c_str(), {.read_limit = 300ms});
    auto hanging = XSelectionOwner::start(display, "UTF8_STRING", "never sent", XSelectionOwner::Behaviour::Hang);
    ASSERT_TRUE(hanging);
    const auto failed = read(reader);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "No answer from the clipboard's owner within 300 ms");

    hanging.reset();
    const auto owner = XSelectionOwner::start(display, "UTF8_STRING", "answered");
    ASSERT_TRUE(owner);
    const auto answered = read(reader);
    // Both parts are needed: `answered` alone is also true for a read that found nothing.
    ASSERT_TRUE(answered && *answered) << (answered ? "nothing" : answered.error());
    EXPECT_EQ((*answered)->bytes, "answered");
}

// Passing the limit is no error: the read succeeds without an item. The bound is inclusive, as
// exactly 100,000 bytes are still read.
TEST_F(XcbClipboardReaderTest, MoreThanItHoldsIsNothingToOffer) {
    XcbClipboardReader reader(display.c_str(), {.max_bytes = 100'000});
    struct Case {
        const char* name;
        std::size_t size;
        bool read;
    };
    const Case cases[] = {
        {"at the limit", 100'000, true},
        {"over it in one property", 200'000, false},
        {"over it in increments", 1'000'000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto owner = XSelectionOwner::start(display, "image/png", std::string(c.size, 'p'));
        ASSERT_TRUE(owner);
        const auto result = read(reader);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->has_value(), c.read);
    }
}

// Without an announced size, the reader can tell that the limit is passed only from the bytes as
// they arrive. The same 5,000,000 bytes fit under 6,290,688 and exceed 1,000,000.
TEST_F(XcbClipboardReaderTest, XclipsIncrementsAreReadWholeWithinTheLimitAndRefusedPastIt) {
    if (!XvfbServer::find_program("xclip")) GTEST_SKIP() << "xclip is needed";
    std::string large(5'000'000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    struct Case {
        const char* name;
        std::size_t limit;
        bool read;
    };
    const Case cases[] = {
        {"within the limit", 6'290'688, true},
        {"past the limit", 1'000'000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XcbClipboardReader reader(display.c_str(), {.max_bytes = c.limit});
        // One answered read comes first, so that the reader is at work before its count becomes
        // the baseline.
        ASSERT_TRUE(read(reader));
        ASSERT_TRUE(reader.change_count().has_value()) << "Xvfb has XFixes";
        const std::uint64_t before = *reader.change_count();
        const auto owner = XclipOwner::start(display, large);
        ASSERT_TRUE(owner);
        // Reading before xclip owns the selection could find no owner, and the case past the limit
        // would then pass for the wrong reason.
        ASSERT_TRUE(changesBecome(reader, before + 1)) << "xclip never took the selection";
        const auto result = read(reader);
        ASSERT_TRUE(result) << result.error();
        // An assertion, not an expectation, because the next line dereferences the item.
        ASSERT_EQ(result->has_value(), c.read);
        if (c.read) EXPECT_TRUE((*result)->bytes == large) << "read " << (*result)->bytes.size() << " bytes";
    }
}

TEST_F(XcbClipboardReaderTest, CountsEveryChangeOfOwnerWithoutAskingTheOwner) {
    XcbClipboardReader reader(display.c_str());
    ASSERT_TRUE(read(reader));
    ASSERT_TRUE(reader.change_count().has_value()) << "Xvfb has XFixes";
    const std::uint64_t before = *reader.change_count();

    auto first = XSelectionOwner::start(display, "UTF8_STRING", "one");
    ASSERT_TRUE(first);
    ASSERT_TRUE(changesBecome(reader, before + 1));
    // The pause leaves time for a second count or a stray request to show up before both are ruled
    // out.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(reader.change_count(), before + 1);
    EXPECT_EQ(first->requests(), 0) << "seeing the change asked the owner nothing";

    // `first` is still alive, so the selection passes straight from one owner to the other and
    // counts once: from a baseline of 0 the count goes to 1, then 2.
    const auto second = XSelectionOwner::start(display, "UTF8_STRING", "two");
    ASSERT_TRUE(second);
    EXPECT_TRUE(changesBecome(reader, before + 2));
    first.reset();
    EXPECT_EQ(reader.change_count(), before + 2) << "the old owner's leaving changed nothing";
}

TEST_F(XcbClipboardReaderTest, ReadsWaitingWhenItGoesAreAnsweredBeforeItIsGone) {
    const auto hanging = XSelectionOwner::start(display, "UTF8_STRING", "never", XSelectionOwner::Behaviour::Hang);
    ASSERT_TRUE(hanging);
    // 60 s is far longer than the test runs, so the reads cannot end by timing out; their answers
    // have to come from the reader's destruction.
    auto reader = std::make_unique<XcbClipboardReader>(display.c_str(), XcbClipboardReader::Limits{.read_limit = 60s});
    // Declared after the reader, the promises would be destroyed before it. The callbacks hold
    // them by reference, so reader.reset() must run while they exist, with no early return in
    // between.
    std::promise<XcbClipboardReader::Result> first;
    std::promise<XcbClipboardReader::Result> second;
    reader->read([&](XcbClipboardReader::Result result) { first.set_value(std::move(result)); });
    // The first read is under way with the owner by now, or soon; either way both are answered.
    std::this_thread::sleep_for(50ms);
    reader->read([&](XcbClipboardReader::Result result) { second.set_value(std::move(result)); });
    reader.reset();
    for (auto* answered : {&first, &second}) {
        auto answer = answered->get_future();
        // A wait of 0 s only looks: the answer must be there already. It also guards get(), which
        // would block on an unanswered promise.
        ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
        const auto result = answer.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "The clipboard reader stopped");
    }
}

}  // namespace
}  // namespace lumaris::platform
