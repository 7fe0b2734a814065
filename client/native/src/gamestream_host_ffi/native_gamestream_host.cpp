/*
 * Runs host commands against the GameStream host runtime and turns each outcome into a reply
 * object. A command is decoded into a variant, run() picks the branch for its type, and all but
 * the probe start a coroutine that block_on drives to its end while the caller waits. answer()
 * joins the two sides, rendering either the result or the error's text. One instance serves the
 * whole process and is built on first use.
 */
#include "gamestream_host_ffi/native_gamestream_host.hpp"

#include "gamestream_backend_macos/lumaris_gs_capture.h"
#include "gamestream_backend_macos/lumaris_gs_input.h"
#include "gamestream_host_ffi/host_command_envelope.hpp"
#include "gamestream_host_ffi/host_command_replies.hpp"
#include "gamestream_host_runtime/gateway_upnp_mapper.hpp"
#include "macos/platform_access.hpp"

namespace lumaris::native {

namespace asio = boost::asio;
using nlohmann::json;
using service::PortableGameStreamHostRuntime;

namespace {

template <typename T>
using RuntimeResult = PortableGameStreamHostRuntime::Result<T>;

// The reply of an operation: its success reply, or its error's text.
template <typename T, typename Render>
asio::awaitable<json> answer(asio::awaitable<RuntimeResult<T>> operation, Render render) {
    auto result = co_await std::move(operation);
    if (!result) co_return failure(result.error().message());
    // Operations without a value, such as stop and revoke, take a renderer with no arguments; the
    // others pass their value on.
    if constexpr (std::is_void_v<T>) {
        co_return render();
    } else {
        co_return render(*result);
    }
}

}  // namespace

std::expected<std::unique_ptr<NativeGameStreamHost>, std::string> NativeGameStreamHost::create() {
    // The asynchronous runtime comes first because the host runtime and the UPnP mapper are both
    // built from parts of it.
    auto runtime = HostAsyncRuntime::create();
    if (!runtime) return std::unexpected("could not create GameStream runtime: " + runtime.error());
    // The backend is shared: the host runtime is given it, and run() asks it directly for its
    // capabilities when probing.
    auto backend = std::make_shared<service::MacOsGameStreamBackend>();
    auto host_runtime = PortableGameStreamHostRuntime::create(
        backend, {.executor = (*runtime)->executor(),
                  .blocking = (*runtime)->blocking(),
                  .upnp = std::make_shared<service::GatewayUpnpMapper>((*runtime)->blocking())});
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<NativeGameStreamHost>(
        new NativeGameStreamHost(std::move(*runtime), std::move(backend), std::move(host_runtime)));
}

json NativeGameStreamHost::execute(const json& command) {
    // Held through decoding and the whole run. run() calls snapshot() and session_snapshot() while
    // it is held, so those two must not lock it themselves: std::mutex is not recursive.
    std::lock_guard lock(command_lock_);
    auto call = decode_host_command(command);
    if (!call) return failure(call.error());
    return run(std::move(*call));
}

json NativeGameStreamHost::snapshot() {
    return runtime_->block_on(answer(host_runtime_->registration_snapshot(), start_info_response));
}

json NativeGameStreamHost::session_snapshot() {
    return runtime_->block_on(answer(host_runtime_->session_snapshot(), session_snapshot_response));
}

json NativeGameStreamHost::run(HostMethodCall call) {
    auto& host = *host_runtime_;
    if (std::holds_alternative<HostProbe>(call)) {
        // Answered straight on the calling thread, without the asynchronous runtime; both
        // permissions are asked for anew on each probe.
        return probe_response({.capabilities = backend_->capabilities(),
                               .capture_authorized = lumaris_gs_capture_is_authorized(),
                               .input_trusted = lumaris_gs_input_is_trusted(),
                               .session_unavailable = macos::current_platform()->session_unavailable});
    }
    if (std::holds_alternative<HostSnapshot>(call)) return snapshot();
    if (std::holds_alternative<HostSessionSnapshot>(call)) return session_snapshot();
    if (std::holds_alternative<HostStop>(call)) return runtime_->block_on(answer(host.stop(), stopped_response));
    // The call is owned by value, so this branch and those below can move its strings into the
    // operation instead of copying them.
    if (auto* start = std::get_if<HostStart>(&call)) {
        return runtime_->block_on(answer(host.start(std::move(start->server_name)), start_info_response));
    }
    if (auto* authorize = std::get_if<HostAuthorize>(&call)) {
        return runtime_->block_on(answer(
            host.authorize(std::move(authorize->viewer_id), std::move(authorize->host_id), authorize->capture_cursor),
            authorize_response));
    }
    if (auto* revoke = std::get_if<HostRevoke>(&call)) {
        return runtime_->block_on(answer(host.revoke(std::move(revoke->viewer_id)), success_response));
    }
    if (auto* control = std::get_if<HostControl>(&call)) {
        return runtime_->block_on(
            answer(host.handle_signaling_control(std::move(control->viewer_id), std::move(control->path),
                                                 std::move(control->query)),
                   control_response));
    }
    // Only the display command is left here. A new alternative in the variant needs its own branch
    // above, or std::get throws std::bad_variant_access.
    auto& display = std::get<HostSetDisplay>(call);
    return runtime_->block_on(answer(
        host.set_viewer_display(std::move(display.viewer_id), std::move(display.launch_token), display.display_id),
        display_response));
}

const NativeGameStreamHostCell& process_native_host() {
    // Built once, never destroyed: the host's threads run until the process ends.
    static const auto* const cell = [] {
        auto host = NativeGameStreamHost::create();
        // A failure is kept just as a host is: later callers get the same text, and creation is
        // not tried again.
        if (!host) return new NativeGameStreamHostCell(std::move(host.error()));
        // release() gives up the unique_ptr's ownership, so leaving this lambda does not destroy
        // the host.
        return new NativeGameStreamHostCell(host->release());
    }();
    return *cell;
}

}  // namespace lumaris::native
