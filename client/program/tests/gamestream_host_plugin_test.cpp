/*
 * Tests the host command path from the method channel down to the native library's two C functions
 * and back. A command goes through the plugin and its queue to the bridge, which gets the library
 * from a HostCommandLoader and passes JSON texts across. Three loaders serve at that seam: one
 * that records loads and calls, one with a single crafted answer, and one that can hold a method
 * unanswered. Their state outlives a test, so it is cleared before use. The last tests put App's
 * own host controller on top of the channel.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "await_task.hpp"
#include "engine/binary_messenger.hpp"
#include "engine/method_channel.hpp"
#include "fake_clock.hpp"
#include "gamestream_host_plugin.hpp"
#include "host/gamestream_host_controller.hpp"
#include "host/macos_gamestream_host_controller.hpp"
#include "host_command_json.hpp"
#include "recording_host_library.hpp"
#include "timer_source.hpp"
#include "value_printer.hpp"

namespace lumaris::program {
namespace {

using app::testing::waitUntil;
using app::testing::waitWithin;
using engine::Value;

// App's side of the host channel, with the plugin on the program's side over `loader`.
class HostChannel {
public:
    explicit HostChannel(HostCommandLoader loader) : bridge_(std::move(loader)) {}

    // Blocks the test for up to 60 seconds until the channel answers. A missing answer is recorded
    // as a failure here, since the placeholder returned for it would satisfy a test that expects
    // notImplemented.
    engine::MethodResult call(std::string method, Value arguments = engine::ValueMap{{"abi_version", 2}}) {
        auto result = waitWithin(channel_.invoke(std::move(method), std::move(arguments)), std::chrono::seconds(60));
        EXPECT_TRUE(result.has_value()) << "no answer";
        return result.value_or(engine::MethodResult::notImplemented());
    }

    const engine::MethodChannel& channel() const { return channel_; }

private:
    // Members are built in this order and destroyed in reverse: the plugin is made from the
    // messenger, queue, bridge and timers above it, so it must come after them and goes before
    // them.
    engine::EngineMessenger messenger_;
    MacOSGameStreamHostNativeBridge bridge_;
    HostCommandQueue queue_;
    platform::SystemTimerSource deadlines_;
    MacOSGameStreamHostPlugin plugin_{messenger_.hostSide(), {queue_, bridge_, &deadlines_}};
    engine::MethodChannel channel_{MacOSGameStreamHostPlugin::kChannelName, messenger_.appSide()};
};

class GameStreamHostPluginTest : public ::testing::Test {
protected:
    // The tests compare exact counts and event lists, which anything left by an earlier test would
    // upset.
    GameStreamHostPluginTest() { recording().reset(); }

    static testing::HostLibraryRecording& recording() { return testing::hostLibraryRecording(); }
};

TEST_F(GameStreamHostPluginTest, MethodsOutsideTheHostsNineAreNotImplementedAndNeverLoadTheLibrary) {
    HostChannel host(testing::recordingHostLibraryLoader());
    // "Probe" differs from a real method only in its capital, so names are matched exactly; the
    // empty name is refused too.
    for (const char* method : {"pair", "launch", "Probe", ""}) {
        EXPECT_TRUE(host.call(method).isNotImplemented()) << method;
    }
    EXPECT_EQ(recording().loads, 0);
}

TEST_F(GameStreamHostPluginTest, AMissingLibraryAnswersAFailureMapAndTheNextCommandLoadsItAgain) {
    const QTemporaryDir frameworks;
    HostChannel host(testing::recordingHostLibraryLoader(frameworks.path()));

    const auto missing = host.call("probe");
    // A library that fails to load still gives a successful channel reply; the failure is inside
    // the map, as success false with an error text.
    ASSERT_TRUE(missing.isSuccess());
    EXPECT_EQ(missing.value().get("success"), Value(false));
    const std::string* error = missing.value().get("error").asString();
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->starts_with("Could not load native GameStream host: ")) << *error;
    // The failed attempt counts as a load, so the retry below brings the count to 2; a remembered
    // failure would leave it at 1.
    EXPECT_EQ(recording().loads, 1);

    // The library turns up later: the next command finds it without a restart.
    ASSERT_TRUE(QFile::link(QStringLiteral(LUMARIS_NATIVE_FRAMEWORKS_DIR "/liblumaris_native.so"),
                            frameworks.filePath(QStringLiteral("liblumaris_native.so"))));
    const auto probed = host.call("probe");
    ASSERT_TRUE(probed.isSuccess());
    EXPECT_EQ(probed.value().get("abi_version"), Value(2)) << "the library's own probe answer";
    EXPECT_EQ(recording().loads, 2);
}

TEST_F(GameStreamHostPluginTest, CommandsReachTheLibraryOneAtATimeInTheOrderTheyCame) {
    HostChannel host(testing::recordingHostLibraryLoader());
    std::vector<std::string> answered;
    const auto answer = [&answered](std::string method) {
        return [&answered, method](engine::MethodResult result) {
            EXPECT_TRUE(result.isSuccess()) << method;
            answered.push_back(method);
        };
    };
    // Arguments that are no map of texts travel as an empty map.
    host.channel().invokeMethod("session_snapshot", engine::ValueList{1, 2}, answer("session_snapshot"));
    host.channel().invokeMethod("snapshot", engine::ValueMap{{Value(1), "x"}}, answer("snapshot"));
    host.channel().invokeMethod("probe", engine::ValueMap{{"abi_version", 2}}, answer("probe"));
    ASSERT_TRUE(waitUntil([&answered] { return answered.size() == 3; }, std::chrono::seconds(60)));

    EXPECT_EQ(answered, (std::vector<std::string>{"session_snapshot", "snapshot", "probe"}));
    // Each enter is followed by its own leave; two commands running at once could put two enters
    // in a row.
    EXPECT_EQ(
        recording().eventsSoFar(),
        (std::vector<std::string>{R"(enter "session_snapshot")", R"(leave "session_snapshot")", R"(enter "snapshot")",
                                  R"(leave "snapshot")", R"(enter "probe")", R"(leave "probe")"}));
    const auto requests = recording().requestsSoFar();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0], R"({"arguments":{},"method":"session_snapshot"})");
    EXPECT_EQ(requests[1], R"({"arguments":{},"method":"snapshot"})");
}

// A library whose answer the test chooses; it counts the calls and the answers it released.
struct CraftedLibrary {
    std::optional<std::string> nextAnswer;
    int commands = 0;
    int released = 0;
};

CraftedLibrary& crafted() {
    static CraftedLibrary library;
    return library;
}

HostCommandLoader craftedLoader() {
    return []() -> std::expected<HostCommandFunctions, NativeError> {
        return HostCommandFunctions{
            .command = [](const char*) -> char* {
                ++crafted().commands;
                // The bridge gives the answer back through freeString, which calls std::free, so
                // the text must come from malloc, as strdup's copy does.
                return crafted().nextAnswer ? strdup(crafted().nextAnswer->c_str()) : nullptr;
            },
            .freeString =
                [](char* answer) {
                    ++crafted().released;
                    std::free(answer);
                },
        };
    };
}

TEST(GameStreamHostNativeBridge, AnswersAreBoundedAndEveryAnswerIsReleased) {
    // JSON allows trailing spaces, so the padded text stays valid and only its size decides the
    // case. The size must be at least the 16 bytes of the object, or the subtraction wraps around.
    const auto paddedTo = [](std::size_t size) {
        std::string text = R"({"success":true})";
        text.append(size - text.size(), ' ');
        return text;
    };
    const std::string malformed = "Malformed native macOS GameStream host response";
    const struct {
        const char* name;
        std::optional<std::string> answer;
        Value expected;
        // One release is due for each answer that is not null, refused ones included, and none for
        // a null one.
        int released;
    } cases[] = {
        {"at the limit", paddedTo(kMaxHostAnswerBytes), engine::ValueMap{{"success", true}}, 1},
        {"one byte above it", paddedTo(kMaxHostAnswerBytes + 1), hostFailure(malformed), 1},
        {"an array", "[]", hostFailure(malformed), 1},
        {"no answer", std::nullopt, hostFailure("Native macOS GameStream host returned no response"), 0},
    };
    for (const auto& c : cases) {
        // The assignment also sets both counters back to 0, so each case counts alone.
        crafted() = {.nextAnswer = c.answer};
        MacOSGameStreamHostNativeBridge bridge(craftedLoader());
        EXPECT_EQ(Value(bridge.execute("snapshot", {{"abi_version", 2}})), c.expected) << c.name;
        EXPECT_EQ(crafted().released, c.released) << c.name;
    }

    crafted() = {.nextAnswer = R"({"success":true})"};
    MacOSGameStreamHostNativeBridge bridge(craftedLoader());
    // The name alone fills the whole limit, so the keys and braces around it push the command
    // over.
    const engine::ValueMap oversized{{"abi_version", 2}, {"server_name", std::string(kMaxHostCommandBytes, 'a')}};
    EXPECT_EQ(Value(bridge.execute("start", oversized)),
              Value(hostFailure("Could not encode macOS GameStream host command")));
    EXPECT_EQ(crafted().commands, 0) << "an oversized command never reaches the library";
}

// A healthy host that answers every command at once, except the methods a test holds: those
// answer once released. Process-wide, as function pointers cannot carry state.
struct ScriptedLibrary {
    // Guards holding and requests: commands run off the test's thread while the test holds,
    // releases and reads.
    std::mutex mutex;
    std::condition_variable released;
    std::set<std::string> holding;
    std::vector<std::string> requests;

    void reset() {
        const std::scoped_lock lock(mutex);
        holding.clear();
        requests.clear();
    }
    void hold(const std::string& method) {
        const std::scoped_lock lock(mutex);
        holding.insert(method);
    }
    // The set changes under the lock, so a waiting command cannot miss the change between its
    // check and its sleep. The notification comes after unlocking, so a woken command can take the
    // mutex at once.
    void release(const std::string& method) {
        {
            const std::scoped_lock lock(mutex);
            holding.erase(method);
        }
        released.notify_all();
    }
    std::vector<std::string> requestsSoFar() {
        const std::scoped_lock lock(mutex);
        // Returned by copy, as a command may append while the caller reads.
        return requests;
    }
    std::vector<std::string> methodsSoFar() {
        const std::scoped_lock lock(mutex);
        std::vector<std::string> methods;
        for (const auto& request : requests) methods.push_back(nlohmann::json::parse(request)["method"]);
        return methods;
    }
};

ScriptedLibrary& scripted() {
    static ScriptedLibrary library;
    return library;
}

nlohmann::json scriptedAnswer(const std::string& method) {
    if (method == "probe") {
        // The probe answer is the one without a success key: the ABI version and nine flags, all
        // true for a healthy host.
        nlohmann::json readiness{{"abi_version", 2}};
        for (const char* flag : {"ready", "protected_control_plane", "h264_capture", "video_udp", "audio_udp",
                                 "control_udp", "input_injection", "system_audio", "lifecycle_cleanup"}) {
            readiness[flag] = true;
        }
        return readiness;
    }
    if (method == "start" || method == "snapshot") {
        return {{"success", true},
                {"running", true},
                {"local_ip", "192.0.2.2"},
                {"port", 47989},
                {"certificate_sha256", std::string(64, 'a')},
                {"addresses", {"192.0.2.2:48989"}},
                {"udp_candidates",
                 {{"video", {"192.0.2.2:48998"}}, {"audio", {"192.0.2.2:49000"}}, {"control", {"192.0.2.2:48999"}}}},
                {"registration_generation", 1}};
    }
    return {{"success", true}};
}

HostCommandLoader scriptedLoader() {
    return []() -> std::expected<HostCommandFunctions, NativeError> {
        return HostCommandFunctions{
            .command = [](const char* request) -> char* {
                ScriptedLibrary& library = scripted();
                const std::string method = nlohmann::json::parse(request)["method"];
                std::unique_lock lock(library.mutex);
                // Recorded before the wait, so a test can see that a held method has reached the
                // library while it is still unanswered.
                library.requests.emplace_back(request);
                // The wait gives up the mutex while it sleeps; otherwise release() could not get
                // in to end it. A method that is not held passes straight through.
                library.released.wait(lock, [&] { return !library.holding.contains(method); });
                return strdup(scriptedAnswer(method).dump().c_str());
            },
            .freeString = [](char* answer) { std::free(answer); },
        };
    };
}

TEST(GameStreamHostChannelTimeLimits, ACommandIsAnsweredAtItsLimitAndTheHostsLateAnswerIsDropped) {
    scripted().reset();
    // Held before the call, so the 100 ms limit runs out with the library still at work.
    scripted().hold("snapshot");
    HostChannel host(scriptedLoader());
    const auto late = host.call("snapshot", engine::ValueMap{{"abi_version", 2}, {"time_limit_ms", 100}});
    ASSERT_NE(late.errorReply(), nullptr) << "answered while the host still works on it";
    EXPECT_EQ(late.errorReply()->code, MacOSGameStreamHostPlugin::kTimeLimitExceeded);

    // The host's own answer, once it comes, goes nowhere; the commands behind it run as before.
    scripted().release("snapshot");
    // The snapshot occupies the queue until its release, so this answer also shows that the queue
    // moved on after the limit.
    const auto probed = host.call("probe");
    ASSERT_TRUE(probed.isSuccess());
    EXPECT_EQ(probed.value().get("ready"), Value(true));
    EXPECT_EQ(scripted().methodsSoFar(), (std::vector<std::string>{"snapshot", "probe"}));
    // The limit is the channel's: the host never sees it.
    EXPECT_EQ(scripted().requestsSoFar().front(), R"({"arguments":{"abi_version":2},"method":"snapshot"})");
}

// App's GameStream host controller over the channel; App's own clock is the test's.
class HostControllerOverChannel : public ::testing::Test {
protected:
    HostControllerOverChannel() { scripted().reset(); }

    static app::CaptureResponse answerOf(QCoro::Task<app::CaptureResponse> task) {
        auto result = waitWithin(std::move(task), std::chrono::seconds(60));
        EXPECT_TRUE(result.has_value()) << "no answer";
        return result.value_or(app::CaptureResponse::failure(QStringLiteral("(no answer)")));
    }

    // Moves only when a test advances it, while the deadlines below run in real time, so App's
    // limit and the channel's can expire apart.
    app::testing::FakeClock clock;
    engine::EngineMessenger messenger;
    MacOSGameStreamHostNativeBridge bridge{scriptedLoader()};
    HostCommandQueue queue;
    platform::SystemTimerSource deadlines;
    MacOSGameStreamHostPlugin plugin{messenger.hostSide(), {queue, bridge, &deadlines}};
    std::shared_ptr<app::GameStreamHostController> controller =
        app::gameStreamHostControllerForOperatingSystem(messenger.appSide(), clock);
};

TEST_F(HostControllerOverChannel, ASnapshotTheHostAnswersInTimeHoldsThoughTheLoopsClockPassedTheLimitFirst) {
    ASSERT_TRUE(answerOf(controller->start(QStringLiteral("Test Mac"))).success);
    scripted().hold("snapshot");
    auto snapshot = controller->registrationSnapshot();
    // The controller's start sends probe and start, so the snapshot is the third request. Waiting
    // for it makes sure the host holds the command before the clock moves.
    ASSERT_TRUE(waitUntil([] { return scripted().methodsSoFar().size() == 3; })) << "the snapshot reached the host";
    // The loop's clock runs past the limit, as it does for a loop held that long, while the host
    // answers well within it where the command runs.
    clock.advance(app::MacOSGameStreamHostController::kAnswerLimit);
    scripted().release("snapshot");
    const auto answered = answerOf(std::move(snapshot));
    EXPECT_TRUE(answered.success) << answered.error.value_or(QString()).toStdString();
    // A host failed closed would show a fourth request, the stop that the next test expects.
    EXPECT_EQ(scripted().methodsSoFar(), (std::vector<std::string>{"probe", "start", "snapshot"}))
        << "the host was failed closed";
}

TEST_F(HostControllerOverChannel, ASnapshotTheHostDoesNotAnswerFailsTheHostClosedAtTheLimit) {
    ASSERT_TRUE(answerOf(controller->start(QStringLiteral("Test Mac"))).success);
    scripted().hold("snapshot");
    // Nothing advances App's clock here, so the limit that ends the wait is the channel's, in real
    // time.
    EXPECT_EQ(answerOf(controller->registrationSnapshot()),
              app::CaptureResponse::failure(QStringLiteral("macOS GameStream snapshot failed: no answer within 2 s")));
    // The held snapshot blocks the queue even after its limit has passed; until it is let go, the
    // stop behind it cannot reach the library as the fourth request.
    scripted().release("snapshot");
    EXPECT_TRUE(waitUntil([] { return scripted().methodsSoFar().size() == 4; }, std::chrono::seconds(60)));
    EXPECT_EQ(scripted().methodsSoFar().back(), "stop") << "the fail-close's own stop, behind the snapshot";
}

}  // namespace
}  // namespace lumaris::program
