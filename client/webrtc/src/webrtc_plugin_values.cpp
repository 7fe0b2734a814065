/*
 * Converts between the channel's dynamic values and the media types, without any state. Parsing is
 * lenient: a part that is absent or of the wrong type leaves a default in place and does not fail
 * the request. On the way out, streamAnswer builds its lists through trackAnswers, which converts
 * one track at a time.
 */
#include "webrtc_plugin_values.hpp"

namespace lumaris::webrtc {
namespace {

using engine::Value;
using engine::ValueList;
using engine::ValueMap;

// Integers are tried before doubles, so a whole number such as 30 keeps its integer type.
std::optional<ConstraintValue> constraintValue(const Value& value) {
    if (const auto flag = value.asBool()) return *flag;
    if (const auto integer = value.asInt64()) return *integer;
    if (value.isDouble()) return *value.asNumber();
    if (const auto* text = value.asString()) return *text;
    return std::nullopt;
}

Value trackAnswer(const MediaStreamTrack& track) {
    Value settings;
    if (const auto current = track.settings()) {
        settings = ValueMap{{"width", current->width}, {"height", current->height}, {"frameRate", current->frameRate}};
    }
    return ValueMap{
        {"id", track.id()},
        {"kind", std::string(mediaKindName(track.kind()))},
        {"label", track.id()},
        {"enabled", track.enabled()},
        {"remote", true},
        {"readyState", track.readyState() == TrackState::Live ? "live" : "ended"},
        {"settings", std::move(settings)},
    };
}

ValueList trackAnswers(const std::vector<std::shared_ptr<MediaStreamTrack>>& tracks) {
    ValueList answers;
    for (const auto& track : tracks) answers.push_back(trackAnswer(*track));
    return answers;
}

}  // namespace

DisplayMediaConstraints displayMediaConstraintsFrom(const Value& constraints) {
    DisplayMediaConstraints parsed;
    const Value& audio = constraints.get("audio");
    // A map of audio constraints asks for sound just as true does, and its entries are not read.
    // Without either there is no audio.
    parsed.audio = audio.isMap() || audio.asBool().value_or(false);
    const Value& video = constraints.get("video");
    if (const auto* mandatory = video.get("mandatory").asMap()) {
        for (const auto& [key, value] : *mandatory) {
            const auto* name = key.asString();
            const auto converted = constraintValue(value);
            // An entry whose key is not a string has no name to be stored under and is dropped as
            // well.
            if (name != nullptr && converted) parsed.mandatory.insert_or_assign(*name, *converted);
        }
    }
    // Read apart from the mandatory map, so the device id arrives with or without one.
    if (const auto* exact = video.get("deviceId").get("exact").asString()) parsed.deviceId = *exact;
    return parsed;
}

std::vector<std::string> sourceTypesFrom(const Value& arguments) {
    std::vector<std::string> types;
    if (const auto* list = arguments.get("types").asList()) {
        // The result keeps the list's length and order: "screen" followed by 5 gives "screen" and
        // an empty string.
        for (const auto& type : *list) types.push_back(type.asString() != nullptr ? *type.asString() : std::string());
    }
    return types;
}

Value streamAnswer(const MediaStream& stream) {
    return ValueMap{
        {"streamId", stream.id()},
        {"audioTracks", trackAnswers(stream.audioTracks())},
        {"videoTracks", trackAnswers(stream.videoTracks())},
    };
}

// Entries keep the order of the sources; an empty listing still answers a map, with an empty list
// in it.
Value sourcesAnswer(const std::vector<DesktopSource>& sources) {
    ValueList entries;
    for (const auto& source : sources) {
        entries.push_back(ValueMap{
            {"id", source.id},
            {"name", source.name},
            {"thumbnailSize", ValueMap{{"width", 0}, {"height", 0}}},
            {"type", source.type},
        });
    }
    return ValueMap{{"sources", std::move(entries)}};
}

Value errorDetails(const MediaDevicesError& error) {
    // Tests for presence, not for zero: a native code of 0 is still reported.
    if (!error.nativeCode) return {};
    return ValueMap{{"nativeCode", *error.nativeCode}};
}

}  // namespace lumaris::webrtc
