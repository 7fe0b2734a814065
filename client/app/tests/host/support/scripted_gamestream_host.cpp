/*
 * Plays the program's end of a method channel for host tests, with one answer function per method
 * name. An incoming call is recorded first, then either answered at once from that table or parked
 * with its reply until its method is released. A parked call that carries a time limit also gets a
 * timer on the test's clock, and whichever of timer and release comes first gives the one reply.
 * Answers are computed when the reply is made, so replacing one also affects calls already parked.
 * The last part prints a capture response readably in test failures.
 */
#include "scripted_gamestream_host.hpp"

#include <algorithm>

#include "controller_harness.hpp"

namespace lumaris::app::testing {

using engine::Value;
using engine::ValueList;
using engine::ValueMap;

ScriptedGameStreamHost::ScriptedGameStreamHost(engine::BinaryMessenger programSide, FakeClock& clock)
    : clock_(clock), channel_("lumaris_remote/gamestream_host", std::move(programSide)) {
    answer("probe", ValueMap{{"abi_version", 2},
                             {"ready", true},
                             {"protected_control_plane", true},
                             {"h264_capture", true},
                             {"video_udp", true},
                             {"audio_udp", true},
                             {"control_udp", true},
                             {"input_injection", true},
                             {"system_audio", true},
                             {"lifecycle_cleanup", true},
                             {"error", nullptr}});
    answer("start", validEndpoint());
    answer("snapshot", validEndpoint());
    answer("stop", ValueMap{{"success", true}, {"running", false}});
    // The expiry is worked out for each call from the test's clock, one minute ahead: at 1000 ms
    // it answers 61000. A held call therefore counts from its release, not its arrival.
    answer("authorize", [&clock](const Value& arguments) -> Value {
        return ValueMap{{"success", true},
                        {"launch_token", validLaunchToken()},
                        {"expires_at_ms", std::int64_t{clock.now().toMSecsSinceEpoch() + 60000}},
                        {"host_id", arguments.get("host_id")}};
    });
    answer("revoke", ValueMap{{"success", true}});
    answer("session_snapshot", ValueMap{{"success", true}, {"paired_clients", ValueList{}}});
    answer("control", ValueMap{{"success", true}, {"status_code", 200}, {"body", "<root status_code=\"200\"/>"}});
    answer("set_display", ValueMap{{"success", true}, {"width", 1920}, {"height", 1080}});

    // Calls are recorded before the hold check, so held ones count too. The arguments are copied
    // here because holding moves them away. A method without an entry in the table makes `at`
    // throw.
    channel_.setMethodCallHandler([this](engine::MethodCall call, engine::MethodReply reply) {
        calls_.push_back(call.method);
        lastArguments_[call.method] = call.arguments;
        if (holding_.contains(call.method)) return holdBack(std::move(call), std::move(reply));
        reply.success(answers_.at(call.method)(call.arguments));
    });
}

// The time limit has to be read before the arguments are moved into the held record. The timer has
// only a weak reference, so once a release has dropped the call, a late expiry finds nothing to
// answer.
void ScriptedGameStreamHost::holdBack(engine::MethodCall call, engine::MethodReply reply) {
    const std::optional<std::int64_t> limit = call.arguments.get("time_limit_ms").asInt64();
    auto held = std::make_shared<Held>(std::move(call.method), std::move(call.arguments), std::move(reply));
    held_.push_back(held);
    if (!limit) return;
    timeLimits_.push_back(clock_.startTimer(std::chrono::milliseconds(*limit), [weak = std::weak_ptr(held)] {
        const auto late = weak.lock();
        if (late && !late->reply.answered()) late->reply.error("time_limit_exceeded", "no answer in time");
    }));
}

ScriptedGameStreamHost::~ScriptedGameStreamHost() {
    // The handler captures `this`, so it is taken off the channel before the members it uses go
    // away.
    channel_.setMethodCallHandler({});
}

// In each candidate list the first port is 1000 above the second, such as 48998 against 47998. The
// fingerprint has 64 characters, the length of a SHA-256 digest in hex.
ValueMap ScriptedGameStreamHost::validEndpoint() {
    return {
        {"success", true},
        {"running", true},
        {"local_ip", "192.0.2.2"},
        {"port", 47989},
        {"certificate_sha256", std::string(64, 'a')},
        {"addresses", ValueList{"192.0.2.2:48989", "203.0.113.7:47989"}},
        {"udp_candidates", ValueMap{{"video", ValueList{"192.0.2.2:48998", "203.0.113.7:47998"}},
                                    {"audio", ValueList{"192.0.2.2:49000", "203.0.113.7:48000"}},
                                    {"control", ValueList{"192.0.2.2:48999", "203.0.113.7:47999"}}}},
        {"registration_generation", 1},
    };
}

std::string ScriptedGameStreamHost::validLaunchToken() {
    return "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";
}

void ScriptedGameStreamHost::answer(const std::string& method, Answer answer) {
    answers_[method] = std::move(answer);
}

// The value is kept in the function and copied out for each call, so one setting serves any number
// of calls.
void ScriptedGameStreamHost::answer(const std::string& method, Value value) {
    answer(method, [value = std::move(value)](const Value&) { return value; });
}

void ScriptedGameStreamHost::hold(const std::string& method) {
    holding_.insert(method);
}

void ScriptedGameStreamHost::release(const std::string& method) {
    // Holding ends first, so a call arriving from here on is answered directly. Parked calls of
    // this method are answered in order of arrival; those already timed out are just dropped, and
    // other methods' calls stay parked in their order.
    holding_.erase(method);
    std::vector<std::shared_ptr<Held>> still;
    for (auto& call : held_) {
        if (call->method != method) {
            still.push_back(std::move(call));
        } else if (!call->reply.answered()) {
            call->reply.success(answers_.at(method)(call->arguments));
        }
    }
    held_ = std::move(still);
}

std::size_t ScriptedGameStreamHost::count(const std::string& method) const {
    return static_cast<std::size_t>(std::ranges::count(calls_, method));
}

const Value& ScriptedGameStreamHost::lastArguments(const std::string& method) const {
    // A method not called yet gives this shared empty value, so the returned reference is valid
    // either way.
    static const Value none;
    const auto found = lastArguments_.find(method);
    return found != lastArguments_.end() ? found->second : none;
}

}  // namespace lumaris::app::testing

namespace lumaris::app {

// GoogleTest finds this by argument-dependent lookup, which is why it stands outside the `testing`
// namespace. Unset fields are left out: a success with only a port prints as `{success=1
// port=47989}`.
void PrintTo(const CaptureResponse& response, std::ostream* out) {
    const auto text = [out](const char* name, const std::optional<QString>& value) {
        if (value) *out << ' ' << name << "=\"" << value->toStdString() << '"';
    };
    const auto number = [out](const char* name, const std::optional<std::int64_t>& value) {
        if (value) *out << ' ' << name << '=' << *value;
    };
    const auto list = [out](const char* name, const std::optional<QStringList>& value) {
        if (value) *out << ' ' << name << "=[" << value->join(u',').toStdString() << ']';
    };
    *out << "{success=" << response.success;
    text("error", response.error);
    if (response.gameStreamRunning) *out << " running=" << *response.gameStreamRunning;
    number("port", response.port);
    text("certificateSha256", response.certificateSha256);
    list("addresses", response.addresses);
    list("video", response.videoCandidates);
    list("audio", response.audioCandidates);
    list("control", response.controlCandidates);
    number("registrationGeneration", response.registrationGeneration);
    list("pairedClients", response.pairedClients);
    text("launchToken", response.launchToken);
    number("expiresAtMs", response.expiresAtMs);
    text("hostId", response.hostId);
    number("statusCode", response.statusCode);
    // Only the body's length is printed, so different bodies of equal length look the same in a
    // failure message.
    if (response.body) *out << " body=" << response.body->size() << " characters";
    number("width", response.width);
    number("height", response.height);
    *out << '}';
}

}  // namespace lumaris::app
