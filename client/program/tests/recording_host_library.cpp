/*
 * Stands between the program and the host library's command functions so that tests can read what
 * passed through. The loader keeps the real functions in a process-wide slot and hands out two
 * plain functions that forward to it, so a load has to succeed before either is called. Commands,
 * loads and resets share one recording, guarded by its mutex.
 */
#include "recording_host_library.hpp"

#include <nlohmann/json.hpp>

namespace lumaris::program::testing {
namespace {

HostCommandFunctions& library() {
    static HostCommandFunctions functions;
    return functions;
}

std::string methodOf(const char* request) {
    // Text that does not parse yields no exception but a value that is not an object, and so "?".
    // dump() keeps the JSON quotes, so the event reads enter "name", quotes included.
    const auto parsed = nlohmann::json::parse(request, nullptr, false);
    return parsed.is_object() && parsed.contains("method") ? parsed["method"].dump() : "?";
}

char* recordedCommand(const char* request) {
    auto& record = hostLibraryRecording();
    const std::string method = methodOf(request);
    {
        // Released before the library runs, so that overlapping commands show as interleaved enter
        // and leave events.
        const std::lock_guard guard(record.lock);
        record.events.push_back("enter " + method);
    }
    char* answer = library().command(request);
    const std::lock_guard guard(record.lock);
    record.events.push_back("leave " + method);
    record.requests.emplace_back(request);
    record.answers.emplace_back(answer != nullptr ? answer : "(null)");
    return answer;
}

void recordedFree(char* answer) {
    library().freeString(answer);
}

}  // namespace

void HostLibraryRecording::reset() {
    const std::lock_guard guard(lock);
    requests.clear();
    answers.clear();
    events.clear();
    loads = 0;
}

std::vector<std::string> HostLibraryRecording::requestsSoFar() {
    const std::lock_guard guard(lock);
    return requests;
}

std::vector<std::string> HostLibraryRecording::eventsSoFar() {
    const std::lock_guard guard(lock);
    return events;
}

HostLibraryRecording& hostLibraryRecording() {
    static HostLibraryRecording instance;
    return instance;
}

HostCommandLoader recordingHostLibraryLoader(QString frameworksDirectory) {
    return [directory = std::move(frameworksDirectory)]() -> std::expected<HostCommandFunctions, NativeError> {
        auto loaded = frameworksHostCommandLoader(directory)();
        auto& record = hostLibraryRecording();
        const std::lock_guard guard(record.lock);
        ++record.loads;
        if (!loaded) return loaded;
        library() = *loaded;
        return HostCommandFunctions{recordedCommand, recordedFree};
    };
}

}  // namespace lumaris::program::testing
