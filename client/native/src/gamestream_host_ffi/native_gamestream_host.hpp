#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "gamestream_backend_macos/macos_gamestream_backend.hpp"
#include "gamestream_host_ffi/host_async_runtime.hpp"
#include "gamestream_host_ffi/host_command_arguments.hpp"
#include "gamestream_host_runtime/host_runtime.hpp"

namespace lumaris::native {

// The process's GameStream host behind the command bridge: the asynchronous runtime, the one
// macOS backend and the host runtime over it. Commands run one at a time, each to its end on
// the caller's thread.
class NativeGameStreamHost {
public:
    static std::expected<std::unique_ptr<NativeGameStreamHost>, std::string> create();

    // A command object that passed the envelope's checks; answers the reply object.
    nlohmann::json execute(const nlohmann::json& command);
    nlohmann::json snapshot();
    nlohmann::json session_snapshot();

private:
    NativeGameStreamHost(std::unique_ptr<HostAsyncRuntime> runtime,
                         std::shared_ptr<service::MacOsGameStreamBackend> backend,
                         std::shared_ptr<service::PortableGameStreamHostRuntime> host_runtime)
        : runtime_(std::move(runtime)), host_runtime_(std::move(host_runtime)), backend_(std::move(backend)) {}

    nlohmann::json run(HostMethodCall call);

    std::unique_ptr<HostAsyncRuntime> runtime_;
    std::shared_ptr<service::PortableGameStreamHostRuntime> host_runtime_;
    std::shared_ptr<service::MacOsGameStreamBackend> backend_;
    std::mutex command_lock_;
};

// The host, or the text of the failure that kept it from being built; built by the first
// caller, kept until the process ends.
using NativeGameStreamHostCell = std::variant<NativeGameStreamHost*, std::string>;
const NativeGameStreamHostCell& process_native_host();

}  // namespace lumaris::native
