#pragma once

#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/method_channel.hpp"

namespace lumaris::app::testing {

// A telemetry reply of the program's decoder for one frame, every key present; `changes`
// replaces or adds keys (a null value removes one).
engine::Value videoTelemetry(std::int64_t frameIndex, const engine::ValueMap& changes = {});

// The program's side of "lumaris_remote/gamestream_video": answers as a healthy decoder (a
// surface of H.264 and H.265, telemetry echoing each submitted frame as published) unless told
// otherwise, records every call, and can hold a method's calls back until released.
class ScriptedVideoDecoder {
public:
    explicit ScriptedVideoDecoder(engine::BinaryMessenger programSide);
    ~ScriptedVideoDecoder();

    // Answers the held calls of `method`, oldest first, and stops holding it.
    void release(const std::string& method);
    // Answers the oldest held call of "submit" with `reply` (its own telemetry when empty).
    void answerOldestSubmit(const std::optional<engine::MethodResult>& reply = std::nullopt);
    std::size_t count(const std::string& method) const;
    std::size_t heldCount() const { return held.size(); }
    // Sends an event of the program to App and returns its answer.
    engine::MethodResult sendEvent(const std::string& method, engine::Value arguments = {});

    // Answers by method; "submit" without an entry echoes the frame's telemetry.
    std::map<std::string, engine::MethodResult> answers;
    std::set<std::string> holding;
    std::vector<engine::MethodCall> calls;

private:
    struct Held {
        engine::MethodCall call;
        engine::MethodReply reply;
    };

    void answer(const engine::MethodCall& call, engine::MethodReply& reply,
                const std::optional<engine::MethodResult>& override = std::nullopt) const;

    engine::MethodChannel channel_;
    std::list<Held> held;
};

}  // namespace lumaris::app::testing
