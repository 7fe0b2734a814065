/*
 * Tests the native library's C interface from outside the process. Most tests run the probe
 * program in one mode, capture its standard output, and look for the probe's result lines and the
 * library's log lines in that text. The environment given to a run decides log level and colour.
 * The last test leaves the probe aside and compares the symbols the library exports with the
 * functions its headers declare.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

// The status is what pclose returns, a wait status and not a bare exit code: 0 means a normal exit
// with code 0. It stays -1 when the pipe could not be opened.
struct ProbeRun {
    std::string output;
    int status = -1;
};

// Inside single quotes the shell takes each character literally except the quote itself, which has
// to close, escape and reopen: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string read_all(FILE* pipe) {
    std::string output;
    std::array<char, 4096> chunk{};
    while (const auto n = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
    return output;
}

// Each run is a fresh process, because the library's log output is installed once per process.
// `environment` is a list of arguments for env(1): "-u NAME" or "NAME=value".
ProbeRun run_probe(const std::string& mode, const std::string& environment) {
    // Both variables are removed first, so the developer's own settings cannot change a result;
    // `environment` comes later and may set them again. It is pasted in unquoted, so a value with
    // a space must arrive quoted.
    const std::string command = "env -u SPDLOG_LEVEL -u NO_COLOR " + environment + " " +
                                shell_quote(LUMARIS_NATIVE_C_PROBE_PATH) + " " +
                                shell_quote(LUMARIS_NATIVE_LIBRARY_PATH) + " " + mode;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    ProbeRun run;
    // Read to the end before pclose, since closing the pipe early would cut off a child that is
    // still writing.
    run.output = read_all(pipe);
    run.status = pclose(pipe);
    return run;
}

// Counts matches that do not overlap. The needle must not be empty, or the search would find the
// same position forever.
std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

constexpr char kInitLine[] = "Lumaris Native library initialized";
constexpr char kErrorLine[] =
    "Failed to initialize GameStream audio: GameStream audio playback is only available on Windows";

TEST(CInterfaceInit, RunsOnceWhetherCalledTwiceOrFromTwoThreads) {
    for (const std::string mode : {"init-twice", "init-threads"}) {
        const auto run = run_probe(mode, "SPDLOG_LEVEL=info");
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("probe: init 0 0"), std::string::npos) << mode << "\n" << run.output;
        EXPECT_EQ(count(run.output, kInitLine), 1u) << mode << "\n" << run.output;
    }
}

TEST(CInterfaceInit, LogLineFormatNamesTimeLevelAndTarget) {
    // Colour is switched off because escape sequences inside the line would keep the pattern from
    // matching.
    const auto run = run_probe("log-levels", "NO_COLOR=1 SPDLOG_LEVEL=info");
    const std::regex line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z INFO lumaris_native: Lumaris Native library initialized\n)");
    EXPECT_TRUE(std::regex_search(run.output, line)) << run.output;
}

// An empty NO_COLOR counts like an unset one.
TEST(CInterfaceInit, ColourIsOffOnlyWhenNoColorIsNonEmpty) {
    struct Case {
        const char* environment;
        bool coloured;
    };
    for (const Case& c : {Case{"NO_COLOR=1", false}, Case{"NO_COLOR=", true}, Case{"", true}}) {
        const auto run = run_probe("log-levels", c.environment);
        // Without this check a run that logged nothing would pass as uncoloured. The error line is
        // used because it is written even when no level is set.
        ASSERT_NE(run.output.find(kErrorLine), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("\x1b[") != std::string::npos, c.coloured) << "env: " << c.environment;
    }
}

TEST(CInterfaceInit, FilterDirectivesFromTheEnvironment) {
    struct Case {
        const char* directives;  // null: the variable is unset
        bool info_written;
        bool error_written;
    };
    // Unset, empty and wholly unparsable directives all end in the same default, while "off"
    // silences errors too.
    const Case cases[] = {
        {nullptr, false, true},  // errors only
        {"", false, true},
        {"debug", true, true},
        {"loud,,=info,lumaris native=debug", false, true},  // nothing parses
        {"lumaris_native=info", true, true},
        {"off", false, false},
    };
    for (const Case& c : cases) {
        // The whole assignment is quoted because one row contains a space, which would otherwise
        // split it into two arguments for env.
        const std::string environment = c.directives == nullptr
                                            ? "NO_COLOR=1"
                                            : "NO_COLOR=1 " + shell_quote(std::string("SPDLOG_LEVEL=") + c.directives);
        const auto run = run_probe("log-levels", environment);
        EXPECT_EQ(run.output.find(kInitLine) != std::string::npos, c.info_written) << environment << "\n" << run.output;
        EXPECT_EQ(run.output.find(kErrorLine) != std::string::npos, c.error_written) << environment << "\n"
                                                                                     << run.output;
    }
}

TEST(CInterfaceDiagnostics, VersionIsOneConstant) {
    const auto run = run_probe("version", "");
    EXPECT_NE(run.output.find("probe: version 0.1.0 same-pointer 1"), std::string::npos) << run.output;
}

TEST(CInterfaceDiagnostics, LastErrorIsAlwaysAFreshNoError) {
    const auto run = run_probe("last-error", "");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("probe: last-error [No error] [No error] distinct 1"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("probe: freed"), std::string::npos) << run.output;
}

TEST(CInterfaceAudio, SubmitRefusesBadArgumentsSilentlyAndLogsTheRest) {
    const auto run = run_probe("audio-submit", "NO_COLOR=1");
    const std::string failure =
        "Failed to submit GameStream Opus packet: GameStream audio playback is only available on Windows";
    // The probe prints each result after its call returns, so a log line between the 16385 and
    // 16384 results belongs to the 16384-byte packet. Together with the count of one, this shows
    // that the null and oversized packets were refused without a log line, though all three calls
    // return -1.
    const auto oversized = run.output.find("probe: 16385 -1");
    const auto largest = run.output.find("probe: 16384 -1");
    ASSERT_NE(run.output.find("probe: null -1"), std::string::npos) << run.output;
    ASSERT_NE(oversized, std::string::npos) << run.output;
    ASSERT_NE(largest, std::string::npos) << run.output;
    EXPECT_EQ(count(run.output, failure), 1u) << run.output;
    const auto logged = run.output.find(failure);
    EXPECT_GT(logged, oversized);
    EXPECT_LT(logged, largest);
}

// The breaker is process-wide, so its fresh state is only seen in a fresh process.
TEST(CInterfaceCaptureHealth, AFreshProcessIsHealthyAndTheRecordSizeIsChecked) {
    const auto run = run_probe("capture-health", "");
    ASSERT_EQ(run.status, 0) << run.output;
    // Size 32 is the library's own record: 31 is refused with the bytes left alone, 40 is accepted
    // but filled only up to 32.
    for (const char* line : {
             "probe: fresh 0 size 32 state 0 reason 0 remaining 0 generation 0 in-flight 0 orphaned 0",
             "probe: begin_start 1",
             "probe: started 0 size 32 state 0 reason 0 remaining 0 generation 1 in-flight 1 orphaned 0",
             "probe: null -21001",
             "probe: size-31 -21001 untouched 1",
             "probe: size-40 0 size 32 tail-untouched 1",
         }) {
        EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
    }
}

std::set<std::string> declared_functions() {
    const auto include_dir = std::filesystem::path(LUMARIS_NATIVE_INCLUDE_DIR);
    // Matches from the export macro to the name before the first parenthesis; excluding ';' and
    // '(' keeps a match within one declaration.
    const std::regex declaration(R"(LUMARIS_EXPORT[^;(]*\b(lumaris_\w+)\s*\()");
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(include_dir)) {
        std::ifstream header(entry.path());
        std::stringstream text;
        text << header.rdbuf();
        const std::string content = text.str();
        for (std::sregex_iterator it(content.begin(), content.end(), declaration), end; it != end; ++it) {
            names.insert((*it)[1]);
        }
    }
    return names;
}

TEST(CInterfaceExports, ExactlyTheDeclaredLumarisFunctions) {
    const std::string command = "nm -D --defined-only --format=posix " + shell_quote(LUMARIS_NATIVE_LIBRARY_PATH);
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::istringstream lines(read_all(pipe));
    // A failing nm is caught here and not mistaken for a library without exports.
    ASSERT_EQ(pclose(pipe), 0);

    std::set<std::string> exported;
    // The posix format puts name and type first on each line; the remaining columns are not
    // needed.
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string name, type;
        fields >> name >> type;
        if (type == "A") continue;  // version-script node names, not symbols
        exported.insert(name);
    }
    const auto declared = declared_functions();
    // Two empty sets would compare equal, so a wrong include directory must fail here.
    ASSERT_FALSE(declared.empty());
    // Equality works both ways: a declared function that is not exported fails, and so does a
    // symbol that leaks out undeclared.
    EXPECT_EQ(exported, declared);
}

}  // namespace
