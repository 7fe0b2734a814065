/*
 * Plays the decoder's end of a method channel: an incoming call is logged, then either parked or
 * answered by method name. A method without an entry in the table gets telemetry for the frame
 * index it was called with, which is how submits are normally answered. Parked calls keep their
 * reply objects in order of arrival, and their answer is chosen only on release, so a test can
 * change the table in the meantime. Events travel the other way over the same channel.
 */
#include "scripted_video_decoder.hpp"

#include <algorithm>

#include "await_task.hpp"

namespace lumaris::app::testing {

engine::Value videoTelemetry(std::int64_t frameIndex, const engine::ValueMap& changes) {
    // The sizes agree with each other: 1920 x 1080 pixels at 4 bytes each make the 8294400 decoded
    // bytes.
    engine::ValueMap reply{{"frameIndex", frameIndex},
                           {"framePublished", true},
                           {"encodedBytes", std::int64_t{4000}},
                           {"decodedBytes", std::int64_t{8'294'400}},
                           {"inputCopyUs", std::int64_t{0}},
                           {"queueUs", std::int64_t{200}},
                           {"decodeUs", std::int64_t{1500}},
                           {"publishNotifyUs", std::int64_t{0}},
                           {"nativeTotalUs", std::int64_t{1800}},
                           {"completionDispatchUs", std::int64_t{0}},
                           {"texturePullFrameIndex", std::int64_t{-1}},
                           {"publishToTexturePullUs", std::int64_t{-1}},
                           {"texturePullCount", std::int64_t{0}},
                           {"backpressureRejections", std::int64_t{0}},
                           {"lateOutputDrops", std::int64_t{0}},
                           {"framesRendered", std::int64_t{0}},
                           {"framesDecoded", std::int64_t{0}},
                           {"pendingInputUnits", std::int64_t{0}},
                           {"nativeOutstandingUnits", std::int64_t{0}},
                           {"nativeOutstandingBytes", std::int64_t{0}},
                           {"gpuSurface", true},
                           {"gpuSurfaceBytes", std::int64_t{8'294'400}},
                           {"cpuFallback", false},
                           {"requiresKeyframe", false},
                           {"deviceRecoveries", std::int64_t{0}},
                           {"outputWidth", std::int64_t{1920}},
                           {"outputHeight", std::int64_t{1080}}};
    // Merges into a new map. With changes of decodeUs 9000, queueUs null and a new key extra 1,
    // decodeUs is replaced, queueUs is left out and extra is added by the second loop.
    engine::ValueMap changed;
    for (const auto& [key, value] : reply) {
        const auto* replacement = changes.find(key);
        if (replacement == nullptr)
            changed.set(key, value);
        else if (!replacement->isNull())
            changed.set(key, *replacement);
    }
    for (const auto& [key, value] : changes) {
        if (!reply.find(key) && !value.isNull()) changed.set(key, value);
    }
    return changed;
}

ScriptedVideoDecoder::ScriptedVideoDecoder(engine::BinaryMessenger programSide)
    : channel_("lumaris_remote/gamestream_video", std::move(programSide)) {
    // There is no entry for "submit", because its reply depends on the frame in the call. These
    // keys are already taken, so a test has to assign to an entry; another emplace would change
    // nothing.
    answers.emplace("initialize",
                    engine::MethodResult::success(engine::ValueMap{{"textureId", std::int64_t{7}},
                                                                   {"width", std::int64_t{1920}},
                                                                   {"height", std::int64_t{1080}},
                                                                   {"codecs", engine::ValueList{"h264", "h265"}},
                                                                   {"dynamicResolutionSupported", false},
                                                                   {"nativeReceiverSupported", true}}));
    answers.emplace("dispose", engine::MethodResult::success());
    channel_.setMethodCallHandler([this](engine::MethodCall call, engine::MethodReply reply) {
        // Logged before the hold is checked, so count() includes calls that are still parked.
        calls.push_back(call);
        if (holding.contains(call.method)) return held.push_back({std::move(call), std::move(reply)});
        answer(call, reply);
    });
}

ScriptedVideoDecoder::~ScriptedVideoDecoder() {
    // The handler captures this, so it is removed before the members it uses are destroyed.
    channel_.setMethodCallHandler({});
}

void ScriptedVideoDecoder::answer(const engine::MethodCall& call, engine::MethodReply& reply,
                                  const std::optional<engine::MethodResult>& override) const {
    const auto found = answers.find(call.method);
    // An explicit override wins over the table, and the table over telemetry. A call without an
    // integer frameIndex is answered as frame 0.
    const engine::MethodResult result =
        override ? *override
        : found != answers.end()
            ? found->second
            : engine::MethodResult::success(videoTelemetry(call.arguments.get("frameIndex").asInt64().value_or(0)));
    if (const auto* error = result.errorReply()) return reply.error(error->code, error->message);
    if (result.isNotImplemented()) return reply.notImplemented();
    reply.success(result.value());
}

void ScriptedVideoDecoder::release(const std::string& method) {
    // Lifted first, so a further call of this method that arrives while the parked ones are being
    // answered is not parked again.
    holding.erase(method);
    for (auto it = held.begin(); it != held.end();) {
        if (it->call.method != method) {
            ++it;
            continue;
        }
        // The entry leaves the list before its reply is sent, so whatever the reply sets off no
        // longer finds it among the held calls.
        Held taken = std::move(*it);
        it = held.erase(it);
        answer(taken.call, taken.reply);
    }
}

void ScriptedVideoDecoder::answerOldestSubmit(const std::optional<engine::MethodResult>& reply) {
    // New calls are appended, so the first match is the oldest. The method stays on hold, and with
    // no parked submit nothing happens.
    const auto it = std::ranges::find(held, std::string("submit"), [](const Held& entry) { return entry.call.method; });
    if (it == held.end()) return;
    Held taken = std::move(*it);
    held.erase(it);
    answer(taken.call, taken.reply, reply);
}

std::size_t ScriptedVideoDecoder::count(const std::string& method) const {
    return std::ranges::count(calls, method, &engine::MethodCall::method);
}

engine::MethodResult ScriptedVideoDecoder::sendEvent(const std::string& method, engine::Value arguments) {
    auto result = waitWithin(channel_.invoke(method, std::move(arguments)));
    // An event that gets no answer within the wait is reported as not implemented.
    return result ? std::move(*result) : engine::MethodResult::notImplemented();
}

}  // namespace lumaris::app::testing
