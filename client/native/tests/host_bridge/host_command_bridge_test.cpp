/*
 * Sends JSON text to the built library's host command entry point and checks the reply, from
 * refused envelopes to commands that reach a host which was never told to start. Many tests go
 * through outcome(), which reduces a reply to one string; those that look at exact bytes, null or
 * ownership call library() directly. The library is opened once and shared by the tests of a
 * process, so the threads and the platform chosen by one command persist for later ones. Two tests
 * need a process without host threads and use host_threads() to skip themselves otherwise.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/host_command_library.hpp"

// The host command bridge through the built library, as the program calls it: what reaches
// the host and what is refused first, on a host that is never started.
namespace lumaris::native {
namespace {

using nlohmann::json;
using testing::HostCommandLibrary;

// Replies are compared with these texts whole. When a command has several faults, the earliest
// check names the error: an empty text is a size error rather than malformed JSON, and an unknown
// method sent with a wrong ABI number is an ABI error.
constexpr char kMalformed[] = "Malformed macOS GameStream host command JSON";
constexpr char kSize[] = "macOS GameStream host command size is invalid";
constexpr char kNotObject[] = "macOS GameStream host command must be a JSON object";
constexpr char kAbi[] = "Unsupported macOS GameStream host ABI";
constexpr char kUnknown[] = "Unknown macOS GameStream host method";
constexpr char kNotRunning[] = "portable GameStream host is not running";

// The local static opens the library on the first call, and C++ runs that initialisation once even
// if several threads arrive together. The object lives until the process ends, so no test closes
// the library under another.
const HostCommandLibrary& library() {
    static const HostCommandLibrary opened;
    return opened;
}

// The failure text of a reply; "success" for a success reply, "probe" for a probe reply.
std::string outcome(const std::string& command) {
    const auto reply = library().raw(command.c_str());
    if (!reply) return "null reply";
    const auto parsed = json::parse(*reply);
    // A probe reply has no success key, so abi_version is what identifies it. A reply with neither
    // key comes back whole, which makes the failed comparison print it.
    if (!parsed.contains("success")) return parsed.contains("abi_version") ? "probe" : *reply;
    if (parsed["success"] == true) return "success";
    return parsed.value("error", *reply);
}

// The bare probe is 48 bytes and the rest is spaces, which JSON allows after the value, so only
// the length varies. The size must be at least 48: a smaller one would wrap the unsigned
// subtraction to a huge count.
std::string probe_padded_to(std::size_t size) {
    std::string text = R"({"method":"probe","arguments":{"abi_version":2}})";
    text.append(size - text.size(), ' ');
    return text;
}

// Counts this process's threads by name, one comm file per entry of /proc/self/task. Linux keeps
// at most 15 characters of a thread name and the name sought has exactly 15, so a longer one would
// be cut and not match. Zero is also the answer when the directory cannot be opened.
std::size_t host_threads() {
    std::size_t named = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        // The kernel ends comm with a newline, which getline drops, so the comparison can be
        // exact. If the thread has ended meanwhile, the name stays empty and is not counted.
        std::getline(comm, name);
        if (name == "lumaris-gs-host") ++named;
    }
    closedir(tasks);
    return named;
}

TEST(HostCommandBridge, SizesAreCountedInBytesUpTo32768) {
    EXPECT_EQ(outcome(""), kSize);
    EXPECT_EQ(outcome(probe_padded_to(32769)), kSize);
    EXPECT_EQ(outcome(probe_padded_to(32768)), "probe");
    // Runs through 22 lengths, 48, 1547, 3046 and so on up to 31527, between the unpadded probe
    // and the limit.
    for (std::size_t size = 48; size < 32768; size += 1499) EXPECT_EQ(outcome(probe_padded_to(size)), "probe") << size;
    EXPECT_EQ(outcome("x"), kMalformed);
    EXPECT_EQ(outcome("{"), kMalformed);
    EXPECT_EQ(outcome("7"), kNotObject);
    // outcome() takes a std::string and cannot carry a null pointer, so this goes through raw().
    // Null gets an error reply of its own, not a size error.
    const auto missing = library().raw(nullptr);
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, R"({"error":"Missing macOS GameStream host command","success":false})");
}

TEST(HostCommandBridge, TheTextMustBeOneObjectOfWellFormedUtf8NestedAtMost127Deep) {
    // The depth counts containers from the outermost object, so nested(127) holds 125 arrays. It
    // must be at least 3: with 2 the key "x" would have no value, and below that the cast would
    // give a huge count.
    const auto nested = [](int depth) {
        // The top-level object and `arguments` are two levels; the rest are arrays.
        std::string arrays(static_cast<std::size_t>(depth - 2), '[');
        arrays.append(static_cast<std::size_t>(depth - 2), ']');
        return R"({"method":"probe","arguments":{"abi_version":2,"x":)" + arrays + "}}";
    };
    // The bytes enter the JSON string unescaped, so the parser meets them exactly as written in
    // the cases.
    const auto with_text = [](const std::string& raw) {
        return R"({"method":"probe","arguments":{"abi_version":2,"x":")" + raw + R"("}})";
    };
    struct Case {
        const char* name;
        std::string command;
        std::string expected;
    };
    // The deep case is 32000 bytes, within the size limit, so its nesting is what gets it refused.
    // In the truncated sequence C3 announces a continuation byte, but a parenthesis follows. In
    // the repeated-key case "Probe" alone would be an unknown method, so the probe reply shows
    // that the later value won.
    const Case cases[] = {
        {"127 levels", nested(127), "probe"},
        {"128 levels", nested(128), kMalformed},
        {"deep beyond any stack", std::string(16000, '[') + std::string(16000, ']'), kMalformed},
        {"well-formed multibyte text", with_text("gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80"), "probe"},
        {"a lone continuation byte", with_text("\x80"), kMalformed},
        {"a truncated sequence", with_text("\xC3("), kMalformed},
        {"an overlong encoding", with_text("\xC0\xAF"), kMalformed},
        {"an encoded surrogate", with_text("\xED\xA0\x80"), kMalformed},
        {"a raw control character", with_text("\x01"), kMalformed},
        {"white space around", " \t\r\n" + nested(3) + "\n\n", "probe"},
        {"a byte-order mark", "\xEF\xBB\xBF" + nested(3), kMalformed},
        {"a form feed", "\f" + nested(3), kMalformed},
        {"a second object", nested(3) + " {}", kMalformed},
        {"trailing text", nested(3) + "x", kMalformed},
        {"a comment", nested(3) + "//", kMalformed},
        {"an array", "[]", kNotObject},
        {"a number", "2", kNotObject},
        {"null", "null", kNotObject},
        {"a string", "\"probe\"", kNotObject},
        {"a repeated key keeps its last value", R"({"method":"Probe","arguments":{"abi_version":2},"method":"probe"})",
         "probe"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.command), c.expected) << c.name;
}

TEST(HostCommandBridge, TheAbiIsCheckedBeforeTheMethod) {
    struct Case {
        const char* command;
        const char* expected;
    };
    // Only the integer 2 passes: 2.0, "2" and an array holding 2 are all refused. Method names are
    // case-sensitive, and an extra key beside method and arguments is ignored.
    const Case cases[] = {
        {R"({})", kAbi},
        {R"({"method":"probe"})", kAbi},
        {R"({"method":"probe","arguments":{}})", kAbi},
        {R"({"method":"probe","arguments":[2]})", kAbi},
        {R"({"method":"probe","arguments":{"abi_version":2.0}})", kAbi},
        {R"({"method":"probe","arguments":{"abi_version":"2"}})", kAbi},
        {R"({"method":"probe","arguments":{"abi_version":1}})", kAbi},
        {R"({"method":"probe","arguments":{"abi_version":-2}})", kAbi},
        {R"({"method":"reboot","arguments":{"abi_version":3}})", kAbi},
        {R"({"method":"Probe","arguments":{"abi_version":2}})", kUnknown},
        {R"({"method":2,"arguments":{"abi_version":2}})", kUnknown},
        {R"({"arguments":{"abi_version":2}})", kUnknown},
        {R"({"method":"probe","arguments":{"abi_version":2},"extra":[1,{"x":null}]})", "probe"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.command), c.expected) << c.command;
}

TEST(HostCommandBridge, ArgumentsOfTheWrongTypeAreMissingAndTheRestReachTheHost) {
    // The arguments are pasted right after the version number, so they must be empty or begin with
    // a comma.
    const auto call = [](const std::string& method, const std::string& arguments) {
        return R"({"method":")" + method + R"(","arguments":{"abi_version":2)" + arguments + "}}";
    };
    constexpr char kIdentity[] = "Missing GameStream authorization identity";
    constexpr char kViewer[] = "Missing GameStream viewer identity";
    constexpr char kDisplay[] = "Missing macOS GameStream display identifier";
    constexpr char kControl[] = "Malformed GameStream control request";
    struct Case {
        std::string command;
        const char* expected;
    };
    // Here kNotRunning means that the arguments were accepted and only the host was absent.
    // Display identifiers end at 32 unsigned bits, so 4294967295 passes and 4294967296 does not;
    // 1e2 is refused although it equals 100, because the parser reads an exponent as floating
    // point. A mistyped capture_cursor or launch_token does not stop the command, while a mistyped
    // required argument gives its own error.
    const Case cases[] = {
        {call("start", ""), "Missing macOS GameStream server name"},
        {call("start", R"(,"server_name":7)"), "Missing macOS GameStream server name"},
        {call("authorize", R"(,"viewer_id":7,"host_id":"h")"), kIdentity},
        {call("authorize", R"(,"viewer_id":"v")"), kIdentity},
        {call("authorize", R"(,"viewer_id":"v","host_id":"h","capture_cursor":"true")"), kNotRunning},
        {call("revoke", R"(,"viewer_id":null)"), kViewer},
        {call("revoke", R"(,"viewer_id":"v")"), "success"},
        {call("set_display", R"(,"display_id":1)"), kViewer},
        {call("set_display", R"(,"viewer_id":"v","display_id":4294967295)"), kNotRunning},
        {call("set_display", R"(,"viewer_id":"v","display_id":4294967296)"), kDisplay},
        {call("set_display", R"(,"viewer_id":"v","display_id":-1)"), kDisplay},
        {call("set_display", R"(,"viewer_id":"v","display_id":1.5)"), kDisplay},
        {call("set_display", R"(,"viewer_id":"v","display_id":1e2)"), kDisplay},
        {call("set_display", R"(,"viewer_id":"v","display_id":"1")"), kDisplay},
        {call("set_display", R"(,"viewer_id":"v","display_id":1,"launch_token":5)"), kNotRunning},
        {call("control", R"(,"viewer_id":"v","path":"/serverinfo","query":{})"), kNotRunning},
        {call("control", R"(,"viewer_id":"v","path":"/serverinfo","query":{"a":1})"), kControl},
        {call("control", R"(,"viewer_id":"v","query":{})"), kControl},
        {call("control", R"(,"viewer_id":"v","path":"/serverinfo","query":"a=b")"), kControl},
        {call("control", R"(,"path":"/serverinfo","query":{})"), kControl},
        {call("snapshot", ""), kNotRunning},
        {call("session_snapshot", ""), kNotRunning},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.command), c.expected) << c.command;
}

TEST(HostCommandBridge, RepliesAreCompactWithTheirKeysInOrder) {
    // raw() yields the reply text itself, so this comparison fixes the key order and the absence
    // of spaces, which comparing parsed objects would not.
    const auto stop = library().raw(R"({"method":"stop","arguments":{"abi_version":2}})");
    EXPECT_EQ(stop, R"({"running":false,"success":true})");
    const auto snapshot = library().raw(R"({"method":"snapshot","arguments":{"abi_version":2}})");
    EXPECT_EQ(snapshot, R"({"error":"portable GameStream host is not running","success":false})");
    // /pair is answered without a running host, unlike the /serverinfo request above. The success
    // flag covers the command itself; the refusal is in the HTTP status, 410.
    const auto pair = library().call("control", {{"viewer_id", "v"}, {"path", "/pair"}, {"query", json::object()}});
    EXPECT_EQ(pair["status_code"], 410);
    EXPECT_NE(pair["body"].get<std::string>().find("Legacy pairing is disabled"), std::string::npos);
    EXPECT_EQ(pair["success"], true);

    // The synthetic platform grants both permissions and encodes H.264 with (silent) system audio.
    const auto probe = library().raw(R"({"method":"probe","arguments":{"abi_version":2}})");
    ASSERT_TRUE(probe);
    EXPECT_TRUE(probe->starts_with(R"({"abi_version":2,"audio_udp":true,"control_udp":true,"error":null,)")) << *probe;
    EXPECT_EQ(json::parse(*probe)["ready"], true);
}

TEST(HostCommandBridge, WithoutADisplayTheProbeReportsCaptureAndInputUnavailable) {
    // The variables must be unset before the first command that starts the host, because later
    // commands keep the platform picked then. They also stay unset for whatever runs afterwards in
    // this process.
    if (host_threads() != 0) GTEST_SKIP() << "another test of this process chose the platform already";
    unsetenv("LUMARIS_SYNTHETIC_DISPLAY");
    unsetenv("DISPLAY");
    const auto probe = json::parse(*library().raw(R"({"method":"probe","arguments":{"abi_version":2}})"));
    EXPECT_EQ(probe["ready"], false);
    EXPECT_EQ(probe["h264_capture"], false);
    EXPECT_EQ(probe["input_injection"], false);
    EXPECT_EQ(probe["error"], "Screen capture and input injection are unavailable: no X display (DISPLAY is not set)");
}

TEST(HostCommandBridge, OnlyAnAcceptedEnvelopeStartsTheHostsThreads) {
    if (host_threads() != 0) GTEST_SKIP() << "another test of this process started the host already";
    // The order matters: the two refused texts must leave no host thread behind before the object
    // is sent. That object is itself refused for its ABI, yet the threads exist afterwards, so
    // parsing as a JSON object is enough to start them.
    EXPECT_EQ(outcome("[]"), kNotObject);
    EXPECT_EQ(outcome("{"), kMalformed);
    EXPECT_EQ(host_threads(), 0u);
    EXPECT_EQ(outcome(R"({"method":"x"})"), kAbi);
    EXPECT_GE(host_threads(), 2u) << "the runtime's workers and its blocking pool";
}

TEST(HostCommandBridge, CommandsFromManyThreadsAreEachAnswered) {
    std::vector<std::thread> callers;
    std::atomic<int> answered = 0;
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&] {
            for (int k = 0; k < 25; ++k) {
                // No caller starts the host, so one thread's stop cannot change the reply another
                // expects. A round counts only if both replies are right; 8 threads of 25 rounds
                // give the 200 below.
                const bool stopped =
                    outcome(R"({"method":"stop","arguments":{"abi_version":2}})") == "success" &&
                    outcome(R"({"method":"session_snapshot","arguments":{"abi_version":2}})") == kNotRunning;
                if (stopped) ++answered;
            }
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(answered.load(), 200);
}

TEST(HostCommandBridge, FreeingNullDoesNothing) {
    library().free(nullptr);
    // The reply belongs to the caller until it goes back through the library's own free(). Sending
    // a command here also shows that the library still answers after the null call.
    char* reply = library().command(R"({"method":"stop","arguments":{"abi_version":2}})");
    ASSERT_NE(reply, nullptr);
    library().free(reply);
}

}  // namespace
}  // namespace lumaris::native
