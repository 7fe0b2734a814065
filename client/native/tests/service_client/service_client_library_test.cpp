/*
 * Loads the built library with dlopen and calls its C functions, while a scripted service owned by
 * each test plays the other end of the socket. A test first scripts the service, with answers tied
 * to a command name or with bytes pushed unasked, then calls the library and checks both the
 * return code and what the service saw. The client's connection lives inside the library and
 * outlasts a single test, so the fixture disconnects after each one. Frames are read by polling,
 * because pushed bytes arrive in their own time.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "lumaris_native_core.h"
#include "lumaris_native_service_client.h"
#include "scripted_capture_service.hpp"

// The capture-service client through the built library, as its callers reach it, against a
// scripted service on the fixed port 127.0.0.1:27183.
namespace lumaris::native {
namespace {

using lumaris::testing::ScriptedCaptureService;

constexpr std::uint16_t kServicePort = 27183;

// A network namespace of this process's own where the process may make one, so that the fixed
// port is ours alone; otherwise the shared loopback (these tests then hold the fixed-port lock).
[[maybe_unused]] const bool kPrivateLoopback = [] {
    // This runs during static initialisation, before main, because unshare moves only the calling
    // thread; threads started later inherit the new namespace. Without the right to make one, the
    // call fails and the process stays on the shared loopback.
    if (unshare(CLONE_NEWNET) != 0) return false;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (fd >= 0) close(fd);
    return up;
}();

struct Library {
    // RTLD_NOW makes an unresolved function symbol fail here rather than in the middle of a test.
    // The handle is never closed, so the function pointers below stay valid until the process
    // ends.
    Library() : handle(dlopen(LUMARIS_NATIVE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL)) {
        if (handle == nullptr) throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
        bind(connect, "lumaris_service_connect");
        bind(disconnect, "lumaris_service_disconnect");
        bind(start_capture, "lumaris_service_start_capture");
        bind(stop_capture, "lumaris_service_stop_capture");
        bind(get_frame, "lumaris_service_get_frame");
        bind(is_connected, "lumaris_service_is_connected");
        bind(is_capturing, "lumaris_service_is_capturing");
        bind(is_running, "lumaris_service_is_running");
        bind(free_buffer, "lumaris_free_buffer");
    }

    // The slot's type comes from the header's declaration through decltype, while dlsym matches by
    // name alone. A renamed export therefore throws here, but a changed signature in an outdated
    // library would go unnoticed.
    template <typename Function>
    void bind(Function& slot, const char* name) {
        slot = reinterpret_cast<Function>(dlsym(handle, name));
        if (slot == nullptr) throw std::runtime_error(std::string("missing symbol ") + name);
    }

    void* handle;
    decltype(&lumaris_service_connect) connect = nullptr;
    decltype(&lumaris_service_disconnect) disconnect = nullptr;
    decltype(&lumaris_service_start_capture) start_capture = nullptr;
    decltype(&lumaris_service_stop_capture) stop_capture = nullptr;
    decltype(&lumaris_service_get_frame) get_frame = nullptr;
    decltype(&lumaris_service_is_connected) is_connected = nullptr;
    decltype(&lumaris_service_is_capturing) is_capturing = nullptr;
    decltype(&lumaris_service_is_running) is_running = nullptr;
    decltype(&lumaris_free_buffer) free_buffer = nullptr;
};

const Library& library() {
    // Opened on first use and shared by all tests in the process. If the constructor throws, the
    // static stays uninitialised and the next call tries again.
    static const Library opened;
    return opened;
}

struct FrameCopy {
    bool present = false;
    std::string bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    std::uint32_t length = 0;
};

FrameCopy get_frame() {
    FrameCopy copy;
    // A value no test expects, so that a later check for length 0 proves the library wrote the
    // zero itself when it had no frame.
    copy.length = 12345;
    std::uint8_t* data = library().get_frame(&copy.width, &copy.height, &copy.stride, &copy.length);
    if (data != nullptr) {
        copy.present = true;
        // The bytes are copied out before the buffer goes back to the library, so a FrameCopy
        // stays usable after later calls.
        copy.bytes.assign(reinterpret_cast<const char*>(data), copy.length);
        library().free_buffer(data);
    }
    return copy;
}

// Polls until `done` holds for a copy (each poll waits at most its receive time-outs), so that a
// slow delivery of pushed bytes only makes the test wait longer.
template <typename Done>
FrameCopy poll_frames(Done done, std::vector<FrameCopy>* seen = nullptr) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        FrameCopy copy = get_frame();
        // Recorded before the check, so the list also holds the copy that ended the polling.
        if (seen != nullptr) seen->push_back(copy);
        if (done(copy)) return copy;
    }
    // ADD_FAILURE marks the test as failed but lets it go on; the caller then gets an empty copy
    // with present false.
    ADD_FAILURE() << "the expected frame never came";
    return {};
}

std::string message(const std::string& json) {
    return ScriptedCaptureService::message(json);
}

class ServiceClientLibrary : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so the client lets go while the service
    // still exists, and the next test starts unconnected.
    void TearDown() override { library().disconnect(); }

    // Connected, and capturing at 640x480.
    void start_capturing() {
        // A failed ASSERT leaves only this helper, not the test that called it. Calling it while
        // already connected is fine, since connect then returns 0 again.
        ASSERT_EQ(library().connect(), 0);
        service_.answer("StartCapture", message(R"({"CaptureStarted":{"width":640,"height":480}})"));
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        ASSERT_EQ(library().start_capture(30, &width, &height), 0);
        EXPECT_EQ(width, 640u);
        EXPECT_EQ(height, 480u);
    }

    ScriptedCaptureService service_{kServicePort};
};

TEST_F(ServiceClientLibrary, ConnectCaptureFramesAndStop) {
    // The running check opens a connection of its own, which the service counts, yet it leaves the
    // client unconnected.
    EXPECT_EQ(library().is_running(), 1);
    ASSERT_TRUE(service_.wait_for_connections(1)) << "the probe's connection";
    EXPECT_EQ(library().is_connected(), 0);
    EXPECT_FALSE(get_frame().present);
    ASSERT_EQ(library().connect(), 0);
    ASSERT_EQ(library().connect(), 0);
    EXPECT_EQ(library().is_connected(), 1);

    std::uint32_t height = 0;
    // A null output pointer is refused before anything is sent, which the empty command list
    // confirms.
    EXPECT_EQ(library().start_capture(30, nullptr, &height), -1);
    EXPECT_TRUE(service_.commands().empty());

    start_capturing();
    EXPECT_EQ(service_.connections(), 2u) << "one for the probe, one for both connects";
    EXPECT_EQ(service_.commands(), std::vector<std::string>{R"({"StartCapture":{"fps":30}})"});
    EXPECT_EQ(library().is_capturing(), 1);

    const FrameCopy none = get_frame();
    EXPECT_FALSE(none.present);
    EXPECT_EQ(none.length, 0u);

    // Two rows of 16 bytes each give the 32 bytes of pixel data.
    service_.push(ScriptedCaptureService::frame(4, 2, 16, 77, 32, 'a'));
    const FrameCopy first = poll_frames([](const FrameCopy& copy) { return copy.present; });
    EXPECT_EQ(first.bytes, std::string(32, 'a'));
    EXPECT_EQ(first.width, 4u);
    EXPECT_EQ(first.height, 2u);
    EXPECT_EQ(first.stride, 16u);
    EXPECT_EQ(first.length, 32u);
    EXPECT_EQ(get_frame().bytes, first.bytes) << "the latest frame again until a newer one arrives";

    // A message of another kind, and one that does not decode, leave the latest frame alone.
    service_.push(message(R"("NoFrame")") + message(R"({"Bogus":{}})") +
                  ScriptedCaptureService::frame(4, 2, 16, 78, 32, 'b'));
    std::vector<FrameCopy> seen;
    poll_frames([](const FrameCopy& copy) { return copy.bytes == std::string(32, 'b'); }, &seen);
    // Had either odd message cleared the stored frame, one of the polls before 'b' arrived would
    // have come back empty.
    for (const FrameCopy& copy : seen) EXPECT_TRUE(copy.present);

    // Frames pushed ahead of an answer are taken as frames, not as the answer.
    service_.push(ScriptedCaptureService::frame(4, 2, 16, 79, 32, 'c'));
    service_.answer("StopCapture", message(R"("CaptureStopped")"));
    EXPECT_EQ(library().stop_capture(), 0);
    EXPECT_EQ(library().is_capturing(), 0);
    // The 'c' frame that arrived during the stop is not handed out either.
    const FrameCopy stopped = get_frame();
    EXPECT_FALSE(stopped.present) << "no frames while not capturing";
    EXPECT_EQ(stopped.length, 0u);

    library().disconnect();
    EXPECT_EQ(library().is_connected(), 0);
    EXPECT_TRUE(service_.wait_for_close());
}

TEST_F(ServiceClientLibrary, RefusedAndUnexpectedAnswers) {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    EXPECT_EQ(library().start_capture(30, &width, &height), -1) << "not connected";
    EXPECT_EQ(library().stop_capture(), -1);
    ASSERT_EQ(library().connect(), 0);

    struct Case {
        const char* name;
        std::string answer;
    };
    // All three cases share one connection. Each refused answer has to be consumed whole, or the
    // next case would read its remains.
    for (const Case& c : {
             Case{"error", message(R"({"Error":{"message":"no display"}})")},
             Case{"another kind", message(R"("Pong")")},
             Case{"undecodable", message(R"({"CaptureStarted":{"width":-1,"height":2}})")},
         }) {
        SCOPED_TRACE(c.name);
        service_.answer("StartCapture", c.answer);
        EXPECT_EQ(library().start_capture(30, &width, &height), -1);
        EXPECT_EQ(library().is_capturing(), 0);
        EXPECT_EQ(library().is_connected(), 1);
    }

    // A service that closes: the commands fail, the client stays connected until told otherwise.
    service_.answer("StopCapture", {}, true);
    EXPECT_EQ(library().stop_capture(), -1);
    EXPECT_EQ(library().is_connected(), 1);
}

TEST_F(ServiceClientLibrary, BrokenFramingDisconnectsBeforeAnythingIsAllocated) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The first length is one above the limit of 262,144. The last case announces 40 bytes but
    // sends only 12 before closing.
    for (const Case& c : {
             Case{"length beyond the limit", ScriptedCaptureService::length(262'145) + std::string(16, '"')},
             Case{"zero length", ScriptedCaptureService::length(0)},
             Case{"closed inside a body", ScriptedCaptureService::length(40) + R"({"CaptureSta)"},
         }) {
        SCOPED_TRACE(c.name);
        // Each case needs a new connection because the one before it ended disconnected.
        ASSERT_EQ(library().connect(), 0);
        service_.answer("StartCapture", c.bytes, true);
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        EXPECT_EQ(library().start_capture(30, &width, &height), -1);
        EXPECT_EQ(library().is_connected(), 0);
    }

    // The largest body is read whole; the stream stays aligned behind it.
    ASSERT_EQ(library().connect(), 0);
    // The JSON around the text takes 21 characters before it and 3 after, hence the 24 taken off
    // to land exactly on the limit.
    const std::string largest = R"({"Error":{"message":")" + std::string(262'144 - 24, 'x') + R"("}})";
    ASSERT_EQ(largest.size(), 262'144u);
    service_.answer("StartCapture", message(largest));
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The command fails because the answer is an Error, not because of its size, so the connection
    // survives.
    EXPECT_EQ(library().start_capture(30, &width, &height), -1);
    EXPECT_EQ(library().is_connected(), 1);
    service_.answer("StartCapture", message(R"({"CaptureStarted":{"width":8,"height":8}})"));
    EXPECT_EQ(library().start_capture(30, &width, &height), 0);
}

TEST_F(ServiceClientLibrary, PushedFramesThatBreakTheProtocolDisconnect) {
    struct Case {
        const char* name;
        std::string pushed;
    };
    const std::string whole = ScriptedCaptureService::frame(4, 2, 16, 2, 32);
    // Cutting 22 bytes off leaves 10 of the 32 pixel bytes. The data length 67108865 is 64 MiB
    // plus one byte.
    for (const Case& c : {
             Case{"closed in the middle of the pixel bytes", whole.substr(0, whole.size() - 22)},
             Case{"frame data beyond 64 MiB",
                  message(R"({"Frame":{"width":1,"height":1,"stride":4,"timestamp_us":1,"data_len":67108865}})")},
             Case{"frame without data",
                  message(R"({"Frame":{"width":1,"height":1,"stride":4,"timestamp_us":1,"data_len":0}})")},
             Case{"length beyond the limit", ScriptedCaptureService::length(262'145)},
         }) {
        SCOPED_TRACE(c.name);
        start_capturing();
        // A good frame comes first, so that there is a stored one which must not be handed out
        // after the disconnect.
        service_.push(ScriptedCaptureService::frame(4, 2, 16, 1, 32, 'a'));
        poll_frames([](const FrameCopy& copy) { return copy.present; });
        service_.push(c.pushed, true);
        // The condition ignores the copy and asks for the connection state, so the copy returned
        // comes from the poll after which the client was found disconnected.
        const FrameCopy after = poll_frames([](const FrameCopy&) { return library().is_connected() == 0; });
        EXPECT_FALSE(after.present);
        EXPECT_EQ(after.length, 0u);
        EXPECT_EQ(library().is_connected(), 0);
        EXPECT_EQ(library().is_capturing(), 0);
    }
}

// Uses no fixture, so no scripted service is listening and both the check and the connect must
// fail.
TEST(ServiceClientLibraryWithoutService, NothingListens) {
    EXPECT_EQ(library().is_running(), 0);
    EXPECT_EQ(library().connect(), -1);
    EXPECT_EQ(library().is_connected(), 0);
}

}  // namespace
}  // namespace lumaris::native
