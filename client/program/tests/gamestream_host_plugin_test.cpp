#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "await_task.hpp"
#include "engine/binary_messenger.hpp"
#include "engine/method_channel.hpp"
#include "gamestream_host_plugin.hpp"
#include "host_command_json.hpp"
#include "recording_host_library.hpp"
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

    engine::MethodResult call(std::string method, Value arguments = engine::ValueMap{{"abi_version", 2}}) {
        auto result = waitWithin(channel_.invoke(std::move(method), std::move(arguments)), std::chrono::seconds(60));
        EXPECT_TRUE(result.has_value()) << "no answer";
        return result.value_or(engine::MethodResult::notImplemented());
    }

    const engine::MethodChannel& channel() const { return channel_; }

private:
    engine::EngineMessenger messenger_;
    MacOSGameStreamHostNativeBridge bridge_;
    HostCommandQueue queue_;
    MacOSGameStreamHostPlugin plugin_{messenger_.hostSide(), {queue_, bridge_}};
    engine::MethodChannel channel_{MacOSGameStreamHostPlugin::kChannelName, messenger_.appSide()};
};

class GameStreamHostPluginTest : public ::testing::Test {
protected:
    GameStreamHostPluginTest() { recording().reset(); }

    static testing::HostLibraryRecording& recording() { return testing::hostLibraryRecording(); }
};

TEST_F(GameStreamHostPluginTest, MethodsOutsideTheHostsNineAreNotImplementedAndNeverLoadTheLibrary) {
    HostChannel host(testing::recordingHostLibraryLoader());
    for (const char* method : {"pair", "launch", "Probe", ""}) {
        EXPECT_TRUE(host.call(method).isNotImplemented()) << method;
    }
    EXPECT_EQ(recording().loads, 0);
}

TEST_F(GameStreamHostPluginTest, AMissingLibraryAnswersAFailureMapAndTheNextCommandLoadsItAgain) {
    const QTemporaryDir frameworks;
    HostChannel host(testing::recordingHostLibraryLoader(frameworks.path()));

    const auto missing = host.call("probe");
    ASSERT_TRUE(missing.isSuccess());
    EXPECT_EQ(missing.value().get("success"), Value(false));
    const std::string* error = missing.value().get("error").asString();
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->starts_with("Could not load native GameStream host: ")) << *error;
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
        int released;
    } cases[] = {
        {"at the limit", paddedTo(kMaxHostAnswerBytes), engine::ValueMap{{"success", true}}, 1},
        {"one byte above it", paddedTo(kMaxHostAnswerBytes + 1), hostFailure(malformed), 1},
        {"an array", "[]", hostFailure(malformed), 1},
        {"no answer", std::nullopt, hostFailure("Native macOS GameStream host returned no response"), 0},
    };
    for (const auto& c : cases) {
        crafted() = {.nextAnswer = c.answer};
        MacOSGameStreamHostNativeBridge bridge(craftedLoader());
        EXPECT_EQ(Value(bridge.execute("snapshot", {{"abi_version", 2}})), c.expected) << c.name;
        EXPECT_EQ(crafted().released, c.released) << c.name;
    }

    crafted() = {.nextAnswer = R"({"success":true})"};
    MacOSGameStreamHostNativeBridge bridge(craftedLoader());
    const engine::ValueMap oversized{{"abi_version", 2}, {"server_name", std::string(kMaxHostCommandBytes, 'a')}};
    EXPECT_EQ(Value(bridge.execute("start", oversized)),
              Value(hostFailure("Could not encode macOS GameStream host command")));
    EXPECT_EQ(crafted().commands, 0) << "an oversized command never reaches the library";
}

}  // namespace
}  // namespace lumaris::program
