#pragma once

#include <dlfcn.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>

#include "lumaris_native_gs_host.h"

namespace lumaris::native::testing {

// The built library opened by path, as the program opens it, with the host command bridge's
// two functions.
class HostCommandLibrary {
public:
    HostCommandLibrary() : handle_(dlopen(LUMARIS_NATIVE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
        command_ = reinterpret_cast<decltype(command_)>(dlsym(handle_, "lumaris_gs_host_command_json"));
        free_ = reinterpret_cast<decltype(free_)>(dlsym(handle_, "lumaris_gs_host_string_free"));
        if (command_ == nullptr || free_ == nullptr) throw std::runtime_error("host command functions are missing");
    }
    // The library stays loaded: its host's threads run until the process ends.
    HostCommandLibrary(const HostCommandLibrary&) = delete;
    HostCommandLibrary& operator=(const HostCommandLibrary&) = delete;

    // The reply's text, or nothing for a null reply (which the bridge must never give).
    std::optional<std::string> raw(const char* command) const {
        char* reply = command_(command);
        if (reply == nullptr) return std::nullopt;
        std::string text(reply);
        free_(reply);
        return text;
    }

    nlohmann::json call_text(const std::string& text) const {
        const auto reply = raw(text.c_str());
        if (!reply) throw std::runtime_error("the bridge answered null");
        return nlohmann::json::parse(*reply);
    }

    // {"method": method, "arguments": {"abi_version": 2, ...arguments}}
    nlohmann::json call(const std::string& method, nlohmann::json arguments = nlohmann::json::object()) const {
        arguments["abi_version"] = 2;
        return call_text(nlohmann::json{{"method", method}, {"arguments", std::move(arguments)}}.dump());
    }

    // Another function of the library, by name.
    template <typename Function>
    Function symbol(const char* name) const {
        auto* found = dlsym(handle_, name);
        if (found == nullptr) throw std::runtime_error(std::string("missing symbol ") + name);
        return reinterpret_cast<Function>(found);
    }

    void free(char* reply) const { free_(reply); }
    char* command(const char* text) const { return command_(text); }

private:
    void* handle_;
    char* (*command_)(const char*) = nullptr;
    void (*free_)(char*) = nullptr;
};

}  // namespace lumaris::native::testing
