/*
 * Exercises the C functions of the video receiver and the ReceiverRegistry that keeps the
 * receivers. Starting takes a JSON configuration and returns a non-zero handle, through which
 * commands, stats, snapshots and frames are requested until the receiver is stopped. The first
 * tests share one process-wide registry, so they compare handles with each other instead of with
 * fixed numbers and have to allow for threads that earlier tests left running. The PrivateRegistry
 * tests build their own registry, which lets them choose the first handle and reach a receiver's
 * record with its command queue and lock.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gamestream_video_receiver/receiver_registry.hpp"
#include "lumaris_native.h"
#include "receiver_test_support.hpp"

namespace lumaris::native {
namespace {

using namespace testing_support;

// Receive threads outlive stop by up to one turn. A test process that exits under a thread
// still decrypting would tear the crypto library down beneath it, so every test waits for
// the threads of the receivers it stopped.
class ReceiverThreadsEnd : public ::testing::Environment {
public:
    // Runs once, after the last test of the process, and waits until no worker of the shared
    // registry is left.
    void TearDown() override {
        EXPECT_TRUE(wait_until([] { return process_receiver_registry().running_workers() == 0; }));
    }
};
// Initialising this variable registers the environment before main starts the tests. gtest takes
// ownership of the object and deletes it, so it must not be deleted here.
const auto* const receiver_threads_end = ::testing::AddGlobalTestEnvironment(new ReceiverThreadsEnd);

// The text belongs to the library, so it is copied and then handed back through the library's own
// free function. A null result becomes a visible marker, since building a std::string from a null
// pointer is undefined.
std::string snapshot_of(std::uint64_t handle) {
    char* text = lumaris_gs_video_receiver_snapshot(handle);
    if (text == nullptr) return "<null>";
    std::string copy(text);
    lumaris_gs_video_receiver_string_free(text);
    return copy;
}

// The complete snapshot of a receiver that has seen no traffic, compared as text, so the order of
// the keys matters too. The error is inserted as raw JSON: pass null as a bare word, but a message
// with its quotes.
std::string snapshot_document(bool stopped, const char* error, std::uint16_t local_port) {
    return std::string(
               R"({"packetsReceived":0,"packetsLost":0,"incompleteFrames":0,"fecRecovered":0,"datagramsSeen":0,)"
               R"("decryptFailures":0,"droppedFrames":0,"framesReceived":0,"lastFrameIndex":-1,)"
               R"("lastKeyframeIndex":-1,"idrSerial":0,"awaitingKeyframe":true,"queuedFrames":0,"queuedBytes":0,)"
               R"("reflexiveAddress":null,"stunComplete":false,"stunRequestId":0,"stopped":)") +
           (stopped ? "true" : "false") + R"(,"error":)" + error + R"(,"localPort":)" + std::to_string(local_port) +
           "}";
}

// Stops every receiver it started when the test ends, however it ends.
class Receivers {
public:
    // Handles that a test has already stopped are stopped again here, which is harmless because a
    // second stop is ignored.
    ~Receivers() {
        for (const auto handle : handles_) lumaris_gs_video_receiver_stop(handle);
    }
    std::uint64_t start(const std::string& config) {
        const auto handle = lumaris_gs_video_receiver_start(config.c_str());
        // A start that failed returns 0, which is not a receiver and is not kept.
        if (handle != 0) handles_.push_back(handle);
        return handle;
    }

private:
    std::vector<std::uint64_t> handles_;
};

TEST(GsVideoReceiverInterface, VersionIsOne) {
    EXPECT_EQ(lumaris_gs_video_receiver_abi_version(), 1);
}

// The handles prove that refusals use up no number: after four refused starts the next good one
// gets first + 1, and the one after that first + 2.
TEST(GsVideoReceiverInterface, StartRefusesBadConfigurationsWithoutUsingAHandle) {
    Receivers receivers;
    const auto first = receivers.start(ConfigDocument{}.text());
    ASSERT_NE(first, 0u);

    ConfigDocument multicast;
    multicast.host_ip = "239.1.2.3";
    ConfigDocument too_many_frames;
    too_many_frames.max_buffered_frames = 9;
    auto largest_document = ConfigDocument{}.text();
    // Spaces after the opening brace are valid JSON, so the document grows to exactly 4096 bytes
    // without changing its meaning. One more space in front makes 4097, which must be refused for
    // its length alone.
    largest_document.insert(1, 4096 - largest_document.size(), ' ');
    const std::string oversized_document = " " + largest_document;
    // The C function is called directly because Receivers::start takes a std::string, which cannot
    // carry a null pointer.
    EXPECT_EQ(lumaris_gs_video_receiver_start(nullptr), 0u);
    EXPECT_EQ(receivers.start(multicast.text()), 0u);
    EXPECT_EQ(receivers.start(too_many_frames.text()), 0u);
    EXPECT_EQ(receivers.start(oversized_document), 0u);
    EXPECT_EQ(receivers.start(largest_document), first + 1);

    ConfigDocument largest;
    largest.receive_buffer_bytes = 16777216;
    largest.max_buffered_video_bytes = 33554432;
    largest.session_id = 77;
    EXPECT_EQ(receivers.start(largest.text()), first + 2);
}

TEST(GsVideoReceiverInterface, AFreshReceiverReportsItsInitialState) {
    Receivers receivers;
    const auto handle = receivers.start(ConfigDocument{}.text());
    ASSERT_NE(handle, 0u);

    // The port is read from the stats first, because the expected snapshot has to contain the same
    // number. The two views show a missing address differently: the stats hold 0 for address and
    // port where the snapshot has null.
    LumarisGsReceiverStats stats{};
    ASSERT_EQ(lumaris_gs_video_receiver_read_stats(handle, &stats), 0);
    EXPECT_NE(stats.local_port, 0);
    EXPECT_EQ(snapshot_of(handle), snapshot_document(false, "null", stats.local_port));
    EXPECT_EQ(stats.last_frame_index, -1);
    EXPECT_EQ(stats.last_keyframe_index, -1);
    EXPECT_EQ(stats.awaiting_keyframe, 1);
    EXPECT_EQ(stats.reflexive_ipv4, 0u);
    EXPECT_EQ(stats.reflexive_port, 0);
    EXPECT_EQ(stats.stun_complete, 0);
    EXPECT_EQ(stats.stopped, 0);
    EXPECT_EQ(stats.has_error, 0);
    EXPECT_EQ(stats.stun_request_id, 0u);
    EXPECT_EQ(lumaris_gs_video_receiver_take_frame(handle), nullptr);
}

TEST(GsVideoReceiverInterface, UnknownAndStoppedHandlesAnswerTheirFailureValues) {
    Receivers receivers;
    const auto handle = receivers.start(ConfigDocument{}.text());
    ASSERT_NE(handle, 0u);
    lumaris_gs_video_receiver_stop(handle);
    lumaris_gs_video_receiver_stop(handle);  // a second stop is ignored

    const std::string stopped = snapshot_document(true, R"("receiver stopped")", 0);
    LumarisGsReceiverStats stats{};
    // A marker value: a failed read must leave the caller's structure alone, so it has to survive
    // each of the calls below.
    stats.local_port = 1234;
    // A handle that was stopped, the value 0 and one that was not handed out in this test all have
    // to give the same answers, so a caller cannot tell them apart.
    for (const std::uint64_t h : {handle, std::uint64_t{0}, ~std::uint64_t{0}}) {
        EXPECT_EQ(snapshot_of(h), stopped) << h;
        EXPECT_EQ(lumaris_gs_video_receiver_command(h, R"({"command":"punch"})"), -1) << h;
        EXPECT_EQ(lumaris_gs_video_receiver_take_frame(h), nullptr) << h;
        EXPECT_EQ(lumaris_gs_video_receiver_read_stats(h, &stats), -1) << h;
        EXPECT_EQ(stats.local_port, 1234) << h;  // untouched
        lumaris_gs_video_receiver_stop(h);
    }
    EXPECT_EQ(lumaris_gs_video_receiver_read_stats(handle, nullptr), -1);
    lumaris_gs_video_receiver_frame_free(nullptr);
    lumaris_gs_video_receiver_string_free(nullptr);
}

TEST(GsVideoReceiverInterface, CommandsAreCheckedBeforeTheyAreQueued) {
    Receivers receivers;
    const auto handle = receivers.start(ConfigDocument{}.text());
    ASSERT_NE(handle, 0u);
    std::string longest_punch = R"({"command":"punch"})";
    // The command has 19 characters, so 493 spaces bring it to exactly 512. The version with one
    // more space is refused.
    longest_punch.insert(1, 512 - longest_punch.size(), ' ');
    const std::string oversized_punch = " " + longest_punch;
    struct Case {
        const char* name;
        const char* text;
        std::int32_t result;
    };
    // A result of 0 says that the command was queued, not that it has been carried out. An extra
    // key is tolerated for punch but refused for stun, which also needs a host and a port other
    // than 0.
    const Case cases[] = {
        {"null", nullptr, -1},
        {"513 bytes", oversized_punch.c_str(), -1},
        {"512 bytes", longest_punch.c_str(), 0},
        {"malformed", R"({"command":)", -1},
        {"punch with a host", R"({"command":"punch","host":"10.0.0.1"})", 0},
        {"stun with another key", R"({"command":"stun","host":"127.0.0.1","port":3478,"x":0})", -1},
        {"stun to port 0", R"({"command":"stun","host":"127.0.0.1","port":0})", -1},
        {"stun without a host", R"({"command":"stun","port":3478})", -1},
        {"recover", R"({"command":"recover"})", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(lumaris_gs_video_receiver_command(handle, c.text), c.result) << c.name;
}

TEST(GsVideoReceiverInterface, AtMost32ReceiversRunAtOnce) {
    // Threads of receivers stopped by earlier tests in this process end within a turn.
    ASSERT_TRUE(wait_until([] { return process_receiver_registry().running_workers() == 0; }));
    Receivers receivers;
    std::vector<std::uint64_t> handles;
    for (int i = 0; i < 32; ++i) {
        handles.push_back(receivers.start(ConfigDocument{}.text()));
        ASSERT_NE(handles.back(), 0u) << i;
    }
    EXPECT_EQ(receivers.start(ConfigDocument{}.text()), 0u);
    lumaris_gs_video_receiver_stop(handles.front());
    // The stopped receiver's thread gives its slot back at its next turn.
    std::uint64_t replacement = 0;
    // Starts are retried until one succeeds, because stopping only asks the thread to end and the
    // slot stays taken until it has. The refused attempts return 0, and the loop ends at the first
    // handle.
    EXPECT_TRUE(wait_until([&] { return (replacement = receivers.start(ConfigDocument{}.text())) != 0; }));
    // Handles are not reused: the replacement gets a new, higher number than any of the 32, not
    // that of the receiver it follows.
    EXPECT_GT(replacement, handles.back());
}

class PrivateRegistry : public ::testing::Test {
protected:
    // The clock has to be declared before the registry, as members are initialised in this order
    // and the registry is built from it.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ReceiverRegistry registry{clock};
};

TEST_F(PrivateRegistry, HandlesCountEveryStartThatReachedItsSocketAndEndAtTheLastValue) {
    // The second argument is the first handle to give out. Starting two below the maximum leaves
    // two usable values; the maximum itself is not handed out, and the start that would need it
    // returns 0 and adds no worker.
    ReceiverRegistry nearly_exhausted(clock, ~std::uint64_t{0} - 2);
    EXPECT_EQ(nearly_exhausted.start(ConfigDocument{}.text()), ~std::uint64_t{0} - 2);
    EXPECT_EQ(nearly_exhausted.start(ConfigDocument{}.text()), ~std::uint64_t{0} - 1);
    EXPECT_EQ(nearly_exhausted.start(ConfigDocument{}.text()), 0u);
    EXPECT_EQ(nearly_exhausted.running_workers(), 2u);
}

TEST_F(PrivateRegistry, AStoppedReceiversThreadEndsAndGivesItsSlotBack) {
    const auto handle = registry.start(ConfigDocument{}.text());
    ASSERT_NE(handle, 0u);
    // The record has to be fetched before the stop, since find() returns null afterwards. Holding
    // it lets the test look at the queue once the thread has gone.
    const auto record = registry.find(handle);
    EXPECT_EQ(registry.running_workers(), 1u);
    registry.stop(handle);
    EXPECT_EQ(registry.find(handle), nullptr);
    EXPECT_TRUE(wait_until([&] { return registry.running_workers() == 0; }, 1s));
    // The thread closed its end of the command queue on the way out.
    EXPECT_EQ(record->commands.try_push(PunchCommand{}), CommandQueue::PushResult::Closed);
}

TEST_F(PrivateRegistry, TheSeventeenthWaitingCommandFindsTheQueueFull) {
    const auto handle = registry.start(ConfigDocument{}.text());
    ASSERT_NE(handle, 0u);
    const auto record = registry.find(handle);
    // The thread applies "recover" under the receiver's lock, so holding the lock keeps it from
    // taking the commands queued after it. The thread also takes the lock on rounds of its own;
    // caught in one of those it never takes "recover", so the lock is let go and taken again.
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 20) << "the thread never took \"recover\" while the lock was held";
        // Waits for the queue to empty before each attempt, because a "recover" from the attempt
        // before may still be in it and would spoil the count.
        ASSERT_TRUE(wait_until([&] { return record->commands.size() == 0; }));
        // The lock lasts to the end of the loop body, so both continue and break release it.
        // Commands are queued while this thread holds it, so registry.command() must not wait for
        // the same lock.
        auto held = record->output.lock();
        ASSERT_EQ(registry.command(handle, R"({"command":"recover"})"), ReceiverRegistry::CommandResult::Queued);
        if (!wait_until([&] { return record->commands.size() == 0; }, 250ms)) continue;
        // The thread now has "recover" in hand and is blocked on the lock, and the queue is empty.
        // Exactly 16 commands fit, and the next one is turned away instead of waiting for room.
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(registry.command(handle, R"({"command":"punch"})"), ReceiverRegistry::CommandResult::Queued) << i;
        }
        EXPECT_EQ(registry.command(handle, R"({"command":"punch"})"), ReceiverRegistry::CommandResult::QueueFull);
        break;
    }
    // With the lock released the thread drains the queue, and commands are accepted again.
    EXPECT_TRUE(wait_until([&] { return record->commands.size() == 0; }));
    EXPECT_EQ(registry.command(handle, R"({"command":"punch"})"), ReceiverRegistry::CommandResult::Queued);
}

TEST_F(PrivateRegistry, ABrokenReceiverLockMakesTheReceiverLookStopped) {
    const auto handle = registry.start(ConfigDocument{}.text());
    ASSERT_NE(handle, 0u);
    const auto record = registry.find(handle);
    try {
        auto held = record->output.lock();
        // The exception unwinds past the held lock, and a lock released that way counts as broken
        // from then on. Later calls must answer as for a stopped receiver instead of using state
        // that may be half changed.
        throw std::runtime_error("failed while holding the lock");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(registry.take_frame(handle).has_value());
    EXPECT_FALSE(registry.read_stats(handle).has_value());
    // The answer is the same text an unknown handle gets, with port 0, although the receiver has
    // not been stopped yet.
    EXPECT_EQ(registry.snapshot(handle), snapshot_document(true, R"("receiver stopped")", 0));
    // Stopping must still work with the lock broken, and the thread has to end within a second
    // instead of keeping its slot.
    registry.stop(handle);
    EXPECT_TRUE(wait_until([&] { return registry.running_workers() == 0; }, 1s));
}

}  // namespace
}  // namespace lumaris::native
