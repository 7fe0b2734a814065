/*
 * Lets a test drive the real native host through the scripted host's command channel.
 * relayToNativeHost installs one handler per method name; a handler turns its arguments into a
 * JSON request, passes the text to the library's C command function, and parses the returned text
 * back into a Value. The library is opened on first use, and its two function pointers are shared
 * by the handlers.
 */
#include "native_host_relay.hpp"

#include <nlohmann/json.hpp>

#include <dlfcn.h>

#include <QtGlobal>

namespace lumaris::app::testing {
namespace {

using engine::Value;
using engine::ValueList;
using engine::ValueMap;
using nlohmann::json;

// Recurses into nested maps, whose keys must be strings.
json toJson(const Value& value) {
    if (const auto* map = value.asMap()) {
        json object = json::object();
        for (const auto& [key, entry] : *map) object[*key.asString()] = toJson(entry);
        return object;
    }
    if (const auto* text = value.asString()) return *text;
    if (const auto flag = value.asBool()) return *flag;
    if (const auto integer = value.asInt64()) return *integer;
    if (const auto number = value.asNumber()) return *number;
    return nullptr;
}

Value fromJson(const json& value) {
    if (value.is_object()) {
        ValueMap map;
        for (const auto& [key, entry] : value.items()) map.set(key, fromJson(entry));
        return map;
    }
    if (value.is_array()) {
        ValueList list;
        for (const auto& entry : value) list.push_back(fromJson(entry));
        return list;
    }
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>();
    // is_number() is true for integers too, so they are taken first: 3 arrives as an int64, 3.0 as
    // a double.
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number()) return value.get<double>();
    return nullptr;
}

struct NativeHostLibrary {
    char* (*command)(const char*) = nullptr;
    void (*release)(char*) = nullptr;
};

// The library stays loaded: its host's threads run until the process ends.
const NativeHostLibrary& library() {
    static const NativeHostLibrary opened = [] {
        // The host captures and injects on the synthetic display, never on a real session.
        qputenv("LUMARIS_SYNTHETIC_DISPLAY", "1");
        NativeHostLibrary bound;
        void* handle = dlopen(LUMARIS_NATIVE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        // Both pointers stay null here, which relayToNativeHost reports as false.
        if (handle == nullptr) return bound;
        bound.command = reinterpret_cast<char* (*)(const char*)>(dlsym(handle, "lumaris_gs_host_command_json"));
        bound.release = reinterpret_cast<void (*)(char*)>(dlsym(handle, "lumaris_gs_host_string_free"));
        return bound;
    }();
    return opened;
}

}  // namespace

bool relayToNativeHost(ScriptedGameStreamHost& host) {
    if (library().command == nullptr || library().release == nullptr) return false;
    for (const char* method :
         {"probe", "start", "snapshot", "session_snapshot", "stop", "authorize", "revoke", "control", "set_display"}) {
        // The captured name points to a string literal, so it stays valid for handlers that run
        // after this loop.
        host.answer(method, [method](const Value& arguments) -> Value {
            const std::string request = json{{"method", method}, {"arguments", toJson(arguments)}}.dump();
            char* answer = library().command(request.c_str());
            // With exceptions off, malformed text parses to a discarded value, which fromJson
            // turns into null.
            const json parsed = json::parse(answer, nullptr, false);
            // The parsed value holds its own copies, so the text can be released before the
            // conversion.
            library().release(answer);
            return fromJson(parsed);
        });
    }
    return true;
}

}  // namespace lumaris::app::testing
