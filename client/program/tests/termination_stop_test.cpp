/*
 * Checks what quitting the program sends to the native host library, and how a library that cannot
 * be loaded is reported. The quit tests replace the library with a recording one that counts loads
 * and keeps each request with its answer. The loader test uses the real loader on directories that
 * fail at successive stages.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <string>

#include "app_delegate.hpp"
#include "gamestream_host_native_bridge.hpp"
#include "host_command_json.hpp"
#include "recording_host_library.hpp"

namespace lumaris::program {
namespace {

class TerminationStopTest : public ::testing::Test {
protected:
    // The recording is reached through a static function and outlives a test, so it is cleared
    // here. The body runs after the members are built, so their construction leaves no trace in
    // it.
    TerminationStopTest() { recording().reset(); }

    static testing::HostLibraryRecording& recording() { return testing::hostLibraryRecording(); }

    MacOSGameStreamHostNativeBridge host_{testing::recordingHostLibraryLoader()};
    HostCommandQueue commands_;
    // Declared last because it is built from the queue and the bridge, and is therefore destroyed
    // before them.
    AppDelegate delegate_{*qApp, commands_, host_};
};

TEST_F(TerminationStopTest, QuittingBeforeAnyHostCommandOpensNothingAndSendsNothing) {
    delegate_.applicationWillTerminate();
    EXPECT_EQ(recording().loads, 0);
    EXPECT_TRUE(recording().requests.empty());
    EXPECT_FALSE(host_.isLoaded());
}

TEST_F(TerminationStopTest, QuittingAfterTheHostFunctionsWereBoundSendsExactlyOneStop) {
    // Binding the functions is enough to make quitting send a stop; no command has been executed
    // here.
    ASSERT_TRUE(host_.loadIfNeeded().has_value());
    // The application's own quit path, which runs the delegate when the event loop ends.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    // The zero timer fires only once this loop runs. Calling exit() before exec() would have no
    // effect.
    ASSERT_EQ(QCoreApplication::exec(), 0);

    auto& record = recording();
    EXPECT_EQ(record.loads, 1);
    ASSERT_EQ(record.requests.size(), 1u);
    // Compared as parsed JSON, so key order and spacing do not matter.
    EXPECT_EQ(nlohmann::json::parse(record.requests[0]),
              nlohmann::json::parse(R"({"method":"stop","arguments":{"abi_version":2}})"));
    EXPECT_EQ(record.answers[0], R"({"running":false,"success":true})") << "the library's own answer";
}

TEST(HostCommandLoader, EachFailureNamesWhatWasMissingAndLeavesTheBridgeUnbound) {
    const QTemporaryDir empty;
    const QTemporaryDir foreign;
    // The maths library is a loadable shared object without the host functions, so loading
    // succeeds and the binding step fails.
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
