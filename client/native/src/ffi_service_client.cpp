/*
 * Offers the process's single service client to C callers. Each call that uses the client takes
 * its lock first, so threads take turns, and a lock that cannot be had counts as a failure. The
 * connect and capture calls log their errors and return -1, whereas disconnecting, frame polling
 * and the status queries fail without a log line. Frames are handed out as copies.
 */
#include <cstdlib>
#include <cstring>

#include "lumaris_native_service_client.h"
#include "native_log.hpp"
#include "poisoning_mutex.hpp"
#include "service_client/service_client.hpp"

namespace {

namespace log = lumaris::service::log;
using lumaris::native::ServiceClient;
using lumaris::native::ServiceClientError;

constexpr char kTarget[] = "lumaris_native::service_client";

// The static is built on first use, and C++ makes that initialisation safe when several threads
// arrive at once.
lumaris::service::PoisoningMutex<ServiceClient>& service_client() {
    static lumaris::service::PoisoningMutex<ServiceClient> client;
    return client;
}

const std::string kLockError = ServiceClientError::of(ServiceClientError::Kind::LockError).message();

}  // namespace

extern "C" int32_t lumaris_service_connect(void) {
    auto client = service_client().lock();
    // The lock can come back empty, and then there is no client to dereference.
    if (!client) {
        log::error(kTarget, "Failed to connect to service: {}", kLockError);
        return -1;
    }
    if (auto connected = (*client)->connect(); !connected) {
        log::error(kTarget, "Failed to connect to service: {}", connected.error().message());
        return -1;
    }
    return 0;
}

extern "C" void lumaris_service_disconnect(void) {
    // Without a return value, a failed lock simply leaves the connection as it is.
    if (auto client = service_client().lock()) (*client)->disconnect();
}

extern "C" int32_t lumaris_service_start_capture(uint32_t fps, uint32_t* out_width, uint32_t* out_height) {
    // Tested before anything starts, so no capture begins whose size could not be reported.
    if (out_width == nullptr || out_height == nullptr) return -1;
    auto client = service_client().lock();
    if (!client) {
        log::error(kTarget, "Failed to start service capture: {}", kLockError);
        return -1;
    }
    const auto started = (*client)->start_capture(fps);
    // The caller's width and height are written only after a successful start.
    if (!started) {
        log::error(kTarget, "Failed to start service capture: {}", started.error().message());
        return -1;
    }
    *out_width = started->width;
    *out_height = started->height;
    return 0;
}

extern "C" int32_t lumaris_service_stop_capture(void) {
    auto client = service_client().lock();
    if (!client) {
        log::error(kTarget, "Failed to stop service capture: {}", kLockError);
        return -1;
    }
    if (auto stopped = (*client)->stop_capture(); !stopped) {
        log::error(kTarget, "Failed to stop service capture: {}", stopped.error().message());
        return -1;
    }
    return 0;
}

extern "C" uint8_t* lumaris_service_get_frame(uint32_t* out_width, uint32_t* out_height, uint32_t* out_stride,
                                              uint32_t* out_length) {
    if (out_width == nullptr || out_height == nullptr || out_stride == nullptr || out_length == nullptr) {
        return nullptr;
    }
    // Declared outside the locked block because the shared pointer keeps the frame alive after the
    // lock is released. The copy below then holds up no other client call.
    std::shared_ptr<const lumaris::native::ServiceFrame> frame;
    {
        auto client = service_client().lock();
        if (!client) return nullptr;
        frame = (*client)->poll_frame();
    }
    // With no frame to give, only the length is set, to 0; width, height and stride keep the
    // caller's values.
    if (!frame) {
        *out_length = 0;
        return nullptr;
    }
    *out_width = frame->width;
    *out_height = frame->height;
    *out_stride = frame->stride;
    *out_length = static_cast<uint32_t>(frame->data.size());
    // The caller gets its own malloc copy, since the shared frame may be dropped as soon as this
    // call returns.
    auto* copy = static_cast<uint8_t*>(std::malloc(frame->data.size()));
    if (copy != nullptr) std::memcpy(copy, frame->data.data(), frame->data.size());
    return copy;
}

extern "C" int32_t lumaris_service_is_connected(void) {
    auto client = service_client().lock();
    // A failed lock reads as not connected. The && binds tighter than the ?:, so both conditions
    // together pick 1 or 0.
    return client && (*client)->connected() ? 1 : 0;
}

extern "C" int32_t lumaris_service_is_capturing(void) {
    auto client = service_client().lock();
    return client && (*client)->capturing() ? 1 : 0;
}

extern "C" int32_t lumaris_service_is_running(void) {
    // Goes around the client and its lock, so it works without a connection. The check is given
    // 500 milliseconds, and the caller may wait that long.
    return lumaris::native::service_is_running(lumaris::native::service_protocol::kPort, std::chrono::milliseconds(500))
               ? 1
               : 0;
}
