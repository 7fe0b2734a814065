#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/binary_messenger.hpp"
#include "engine/method_channel.hpp"
#include "fake_clock.hpp"

namespace lumaris::app::testing {

// The program's side of "lumaris_remote/gamestream_host", answering as a healthy native host
// unless a test says otherwise: answers can be replaced per method and held back until
// released. A held call that carries a time limit is answered "time_limit_exceeded" when the
// limit runs out on the test's clock, as the program does; it stays held, and its release then
// answers nothing more. Every call is recorded. UI thread.
class ScriptedGameStreamHost {
public:
    using Answer = std::function<engine::Value(const engine::Value& arguments)>;

    ScriptedGameStreamHost(engine::BinaryMessenger programSide, FakeClock& clock);
    ~ScriptedGameStreamHost();

    // A valid running endpoint, as "start" and "snapshot" answer it.
    static engine::ValueMap validEndpoint();
    // A launch token of the right form.
    static std::string validLaunchToken();

    void answer(const std::string& method, Answer answer);
    void answer(const std::string& method, engine::Value value);
    // Calls of `method` wait for `release` from now on.
    void hold(const std::string& method);
    // Answers the held calls of `method` and stops holding it.
    void release(const std::string& method);

    const std::vector<std::string>& calls() const { return calls_; }
    std::size_t count(const std::string& method) const;
    const engine::Value& lastArguments(const std::string& method) const;
    std::size_t heldCount() const { return held_.size(); }

private:
    struct Held {
        std::string method;
        engine::Value arguments;
        engine::MethodReply reply;
    };

    void holdBack(engine::MethodCall call, engine::MethodReply reply);

    FakeClock& clock_;
    engine::MethodChannel channel_;
    std::map<std::string, Answer> answers_;
    std::set<std::string> holding_;
    std::vector<std::shared_ptr<Held>> held_;
    std::vector<std::unique_ptr<ClockTimer>> timeLimits_;
    std::vector<std::string> calls_;
    std::map<std::string, engine::Value> lastArguments_;
};

}  // namespace lumaris::app::testing
