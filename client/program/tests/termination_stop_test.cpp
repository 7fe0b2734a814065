#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "app_delegate.hpp"
#include "gamestream_host_native_bridge.hpp"
#include "host_command_json.hpp"

namespace lumaris::program {
namespace {

// The built library's own host-command functions, with every request and answer recorded on the
// way. Function pointers cannot carry state, so the recording is process-wide.
struct Recording {
    std::mutex lock;
    HostCommandFunctions library;
    std::vector<std::string> requests;
    std::vector<std::string> answers;
    int loads = 0;
};

Recording& recording() {
    static Recording instance;
    return instance;
}

char* recordedCommand(const char* request) {
    auto& record = recording();
    char* answer = record.library.command(request);
    const std::lock_guard guard(record.lock);
    record.requests.emplace_back(request);
    record.answers.emplace_back(answer != nullptr ? answer : "(null)");
    return answer;
}

void recordedFree(char* answer) {
    recording().library.freeString(answer);
}

HostCommandLoader recordingLoader() {
    return []() -> std::expected<HostCommandFunctions, NativeError> {
        auto loaded = frameworksHostCommandLoader(QStringLiteral(LUMARIS_NATIVE_FRAMEWORKS_DIR))();
        if (!loaded) return loaded;
        auto& record = recording();
        const std::lock_guard guard(record.lock);
        ++record.loads;
        record.library = *loaded;
        return HostCommandFunctions{recordedCommand, recordedFree};
    };
}

class TerminationStopTest : public ::testing::Test {
protected:
    TerminationStopTest() {
        auto& record = recording();
        record.requests.clear();
        record.answers.clear();
        record.loads = 0;
    }

    HostCommandQueue commands_;
    MacOSGameStreamHostNativeBridge host_{recordingLoader()};
    AppDelegate delegate_{*qApp, commands_, host_};
};

TEST_F(TerminationStopTest, QuittingBeforeAnyHostCommandOpensNothingAndSendsNothing) {
    delegate_.applicationWillTerminate();
    EXPECT_EQ(recording().loads, 0);
    EXPECT_TRUE(recording().requests.empty());
    EXPECT_FALSE(host_.isLoaded());
}

TEST_F(TerminationStopTest, QuittingAfterTheHostFunctionsWereBoundSendsExactlyOneStop) {
    ASSERT_TRUE(host_.loadIfNeeded().has_value());
    // The application's own quit path, which runs the delegate when the event loop ends.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    ASSERT_EQ(QCoreApplication::exec(), 0);

    const auto& record = recording();
    EXPECT_EQ(record.loads, 1);
    ASSERT_EQ(record.requests.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(record.requests[0]),
              nlohmann::json::parse(R"({"method":"stop","arguments":{"abi_version":2}})"));
    EXPECT_EQ(record.answers[0], R"({"running":false,"success":true})") << "the library's own answer";
}

TEST(HostCommandLoader, EachFailureNamesWhatWasMissingAndLeavesTheBridgeUnbound) {
    const QTemporaryDir empty;
    const QTemporaryDir foreign;
    ASSERT_TRUE(QFile::link(QStringLiteral("/lib/x86_64-linux-gnu/libm.so.6"),
                            foreign.filePath(QStringLiteral("liblumaris_native.so"))));
    const struct {
        QString directory;
        QString error;
    } cases[] = {
        {QString(), QStringLiteral("Application Frameworks directory is unavailable")},
        {empty.path(), QStringLiteral("Could not load native GameStream host: ")},
        {foreign.path(), QStringLiteral("Native GameStream host ABI is unavailable: ")},
    };
    for (const auto& c : cases) {
        MacOSGameStreamHostNativeBridge bridge(frameworksHostCommandLoader(c.directory));
        const auto loaded = bridge.loadIfNeeded();
        ASSERT_FALSE(loaded.has_value());
        EXPECT_TRUE(loaded.error().message.startsWith(c.error)) << loaded.error().message.toStdString();
        EXPECT_FALSE(bridge.isLoaded());
        // Every command tries the load again and answers its failure.
        EXPECT_EQ(bridge.execute("probe", {{"abi_version", 2}}), hostFailure(loaded.error().message.toStdString()));
    }
}

}  // namespace
}  // namespace lumaris::program
