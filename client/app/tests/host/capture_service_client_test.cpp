/*
 * Tests the capture service client over real loopback sockets, with a scripted service at the
 * other end and a fake clock for its time limits. They cover how connects are shared, how requests
 * queue and are matched to answers in order, how message lengths and frames are checked, and how
 * pending requests fail when the connection ends. A probe holds a request that must stay pending
 * while the test acts; waitWithin runs one to its end. The last test forks a listener under
 * another user id to check that credentials are withheld from it.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <memory>

#include "await_task.hpp"
#include "fake_clock.hpp"
#include "host/capture_service_client.hpp"
#include "scripted_capture_service.hpp"
#include "task_probe.hpp"

namespace lumaris::app {
namespace {

using lumaris::testing::ScriptedCaptureService;
using testing::FakeClock;
using testing::TaskProbe;
using testing::waitUntil;
using testing::waitWithin;

std::string captureMessage(const std::string& json) {
    return ScriptedCaptureService::message(json);
}

// The number travels in connection_code, which makes otherwise equal answers distinguishable and
// shows which request got which answer.
std::string statusWithCode(int code) {
    return captureMessage(nlohmann::json{{"WebRtcStatus", {{"connection_code", std::to_string(code)}}}}.dump());
}

class CaptureServiceClientTest : public ::testing::Test {
protected:
    CaptureServiceClientOptions options(quint16 port) { return {.port = port}; }

    void connectClient() {
        // Two results are checked in turn: an empty optional means that the task did not finish in
        // time, and false inside it means that the connection attempt failed.
        const auto connected = waitWithin(client_->connect());
        ASSERT_TRUE(connected.has_value());
        ASSERT_TRUE(*connected);
    }

    bool receivedCommands(std::size_t count) {
        return waitUntil([&] { return service_.commands().size() >= count; });
    }
    bool serviceSawClose() {
        return waitUntil([&] { return service_.closed(); });
    }

    template <typename T>
    static bool settle(const TaskProbe<T>& probe) {
        // Waits in real time for the probe to finish, whereas the client's own time limits follow
        // the fake clock and pass only when a test advances it.
        return waitUntil([&] { return probe.settled(); });
    }

    FakeClock clock_;
    ScriptedCaptureService service_;
    // Declared last because its initialiser needs the clock and the port of the running service.
    // It is also destroyed first, while both still exist.
    std::unique_ptr<CaptureServiceClient> client_ =
        std::make_unique<CaptureServiceClient>(clock_, options(service_.port()));
};

TEST_F(CaptureServiceClientTest, ConcurrentConnectsShareOneAttemptAndRequestsGetTheirAnswers) {
    // Both connects are started before either is awaited, so the second meets an attempt still in
    // progress and has to join it.
    TaskProbe<bool> first(client_->connect());
    TaskProbe<bool> second(client_->connect());
    ASSERT_TRUE(settle(first) && settle(second));
    EXPECT_TRUE(first.value());
    EXPECT_TRUE(second.value());
    // The client is connected once the kernel has accepted; the service counts when it gets round to it.
    ASSERT_TRUE(waitUntil([&] { return service_.connections() >= 1u; }));

    service_.answer("GetWebRtcStatus", captureMessage(R"({"WebRtcStatus":{"connected":true,"device_id":"d1"}})"));
    const auto status = waitWithin(client_->getWebRtcStatus());
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (CaptureResponse{.success = true, .connected = true, .deviceId = "d1"}));

    // Fractional seconds are cut off, not rounded: 3.9 becomes 3.
    service_.answer("ListViewers", captureMessage(R"({"Viewers":{"viewers":[{"id":"v","connected_secs":3.9}]}})"));
    const auto viewers = waitWithin(client_->listViewers());
    ASSERT_TRUE(viewers);
    EXPECT_EQ(*viewers, (QList<ViewerInfo>{{.id = "v", .connectedSecs = 3}}));
    EXPECT_EQ(service_.commands(), (std::vector<std::string>{R"("GetWebRtcStatus")", R"("ListViewers")"}));
    EXPECT_EQ(service_.connections(), 1u) << "the two connects shared one attempt";
}

TEST_F(CaptureServiceClientTest, NotConnectedAndLocalRefusalsSendNothing) {
    // The expected value is compared with an optional, so a task that never finished would fail
    // the check as well.
    EXPECT_EQ(waitWithin(client_->getWebRtcStatus()), CaptureResponse::failure("Not connected"));
    // The missing connection is reported before the codec is looked at. The same call gets the
    // codec error once the client is connected.
    EXPECT_EQ(waitWithin(client_->setWebRtcCodec("vp9")), CaptureResponse::failure("Not connected"));
    EXPECT_EQ(waitWithin(client_->listViewers()), QList<ViewerInfo>());
    connectClient();
    EXPECT_EQ(waitWithin(client_->setWebRtcCodec("vp9")),
              CaptureResponse::failure("Unsupported WebRTC fallback codec"));
    service_.answer("SetWebRtcCodec", captureMessage(R"("Pong")"));
    EXPECT_EQ(waitWithin(client_->setWebRtcCodec("h265")), CaptureResponse::succeeded());
    // One command in total: neither the calls made before connecting nor the refused codec reached
    // the service.
    EXPECT_EQ(service_.commands(), std::vector<std::string>{R"({"SetWebRtcCodec":{"codec":"h265"}})"});
}

TEST_F(CaptureServiceClientTest, MessageLengthLimits) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<QString> abort;
    };
    // The two quotes belong to the body: 262142 + 2 = 262144 bytes, which is 256 KiB and the
    // longest body accepted.
    const std::string largest = '"' + std::string(262'142, 'a') + '"';
    // The two bad cases consist of a length prefix with no body behind it, so the client has to
    // reject them on the length alone instead of waiting for the bytes.
    const Case cases[] = {
        {"largest body", captureMessage(largest), std::nullopt},
        {"one byte more", ScriptedCaptureService::length(262'145),
         QStringLiteral("Invalid IPC message length: 262145")},
        {"empty body", ScriptedCaptureService::length(0), QStringLiteral("Invalid IPC message length: 0")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connectClient();
        service_.answer("GetWebRtcStatus", c.bytes);
        TaskProbe<CaptureResponse> status(client_->getWebRtcStatus());
        ASSERT_TRUE(settle(status));
        EXPECT_EQ(status.value(), c.abort ? CaptureResponse::failure(*c.abort) : CaptureResponse::succeeded());
        EXPECT_EQ(client_->isConnected(), !c.abort.has_value());
        if (c.abort) {
            EXPECT_TRUE(serviceSawClose());
        }
        // Every case begins with a fresh connection. After an accepted message the old one is
        // still open and has to be closed here.
        waitWithin(client_->disconnect());
    }
}

TEST_F(CaptureServiceClientTest, FramesAreSkippedOnlyWhileCapturing) {
    connectClient();
    TaskProbe<CaptureResponse> early(client_->getWebRtcStatus());
    ASSERT_TRUE(receivedCommands(1));
    // No capture has been announced, so the frame is a protocol error. It costs the client its
    // connection and fails the request that was waiting.
    service_.push(ScriptedCaptureService::frame(2, 2, 8, 1, 16));
    ASSERT_TRUE(settle(early));
    EXPECT_EQ(early.value(),
              CaptureResponse::failure(QStringLiteral(
                  "Rejected unsolicited or invalid IPC frame (2x2, stride=8, dataLength=16, capturing=false)")));
    EXPECT_FALSE(client_->isConnected());

    connectClient();
    // The client enters the capturing state on any CaptureStarted message it reads, here one that
    // arrives as the answer to a status request.
    service_.answer("GetWebRtcStatus", captureMessage(R"({"CaptureStarted":{"width":2,"height":2}})"));
    ASSERT_TRUE(waitWithin(client_->getWebRtcStatus()).has_value());
    EXPECT_TRUE(client_->isCapturing());
    TaskProbe<CaptureResponse> waiting(client_->getStoredIdentity());
    // The service counts commands across connections: one from the dropped connection and two from
    // this one.
    ASSERT_TRUE(receivedCommands(3));
    // A frame whose pixel bytes happen to look like a captureMessage must not answer the request.
    const std::string lookalike = captureMessage(R"({"Error":{"message":"from pixels"}})");
    const auto header = nlohmann::json{
        {"Frame", {{"width", 2}, {"height", 1}, {"stride", 8}, {"timestamp_us", 3}, {"data_len", lookalike.size()}}}};
    // The pixel bytes form a complete message with its own length prefix. If the client did not
    // skip exactly data_len bytes after the header, it would read them as an error and settle the
    // request with it.
    service_.push(captureMessage(header.dump()) + lookalike);
    // Proving that nothing happens takes real time, so the wait is kept to 200 ms and is expected
    // to run out.
    EXPECT_FALSE(waitUntil([&] { return waiting.settled(); }, std::chrono::milliseconds(200)));
    service_.answer("GetStoredIdentity", captureMessage(R"({"StoredIdentity":{"access_token":"t"}})"));
    ASSERT_TRUE(settle(waiting));
    EXPECT_EQ(waiting.value(), (CaptureResponse{.success = true, .accessToken = "t"}));
    EXPECT_TRUE(client_->isConnected());
}

TEST_F(CaptureServiceClientTest, TheThirtyThirdQueuedRequestIsRefusedAndTheOthersAnsweredInOrder) {
    connectClient();
    // One request is on the wire and does not count towards the queue. The 32 that follow fill it,
    // and the next one is refused.
    TaskProbe<CaptureResponse> inFlight(client_->getWebRtcStatus());
    ASSERT_TRUE(receivedCommands(1));
    std::vector<std::unique_ptr<TaskProbe<CaptureResponse>>> queued;
    for (int i = 1; i <= 32; ++i)
        queued.push_back(std::make_unique<TaskProbe<CaptureResponse>>(client_->getWebRtcStatus()));
    TaskProbe<CaptureResponse> refused(client_->getWebRtcStatus());
    // Checked without waiting: the refusal comes at once and does not depend on any answer.
    ASSERT_TRUE(refused.settled());
    EXPECT_EQ(refused.value(), CaptureResponse::failure("Capture service request queue is full"));

    // The 33 answers carry the codes 0 to 32. Request i must receive code i, which holds only if
    // requests are sent and answered in the order they were made.
    for (int i = 0; i <= 32; ++i) service_.answer("GetWebRtcStatus", statusWithCode(i));
    ASSERT_TRUE(settle(inFlight));
    EXPECT_EQ(inFlight.value().connectionCode, "0");
    for (int i = 1; i <= 32; ++i) {
        ASSERT_TRUE(settle(*queued[i - 1]));
        EXPECT_EQ(queued[i - 1]->value().connectionCode, QString::number(i));
    }
    // That is one in flight plus 32 queued; the refused request never reached the service.
    EXPECT_EQ(service_.commands().size(), 33u);
}

TEST_F(CaptureServiceClientTest, ATimeOutResetsTheConnectionAndFailsEveryPendingRequest) {
    const QString timedOut = QStringLiteral("Capture service response timed out; IPC connection reset");
    connectClient();
    TaskProbe<CaptureResponse> stalled(client_->getWebRtcStatus());
    TaskProbe<CaptureResponse> queued(client_->stopWebRtc());
    // The service sees just the first command, since the second waits in the client until the
    // first is answered.
    ASSERT_TRUE(receivedCommands(1));
    clock_.advance(std::chrono::milliseconds(4999));
    EXPECT_FALSE(stalled.settled());
    clock_.advance(std::chrono::milliseconds(1));
    // Both requests have settled by the time advance returns. The queued one fails with the same
    // text although it was never sent, because the reset takes the whole queue with it.
    ASSERT_TRUE(stalled.settled() && queued.settled());
    EXPECT_EQ(stalled.value(), CaptureResponse::failure(timedOut));
    EXPECT_EQ(queued.value(), CaptureResponse::failure(timedOut));
    EXPECT_FALSE(client_->isConnected());
    EXPECT_TRUE(serviceSawClose());

    // A late answer on the old connection reaches nobody; starting always-on waits 45 s.
    connectClient();
    TaskProbe<CaptureResponse> start(client_->startAlwaysOn("a", "Mac", "r", "wss://s"));
    // The second command the service sees is the start command: the queued stop request was
    // dropped with the old connection and is not sent on the new one.
    ASSERT_TRUE(receivedCommands(2));
    clock_.advance(std::chrono::milliseconds(44'999));
    EXPECT_FALSE(start.settled());
    clock_.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(start.settled());
    EXPECT_EQ(start.value(), CaptureResponse::failure(timedOut));
}

TEST_F(CaptureServiceClientTest, EndOfTheConnectionFailsPendingRequests) {
    connectClient();
    // The scripted reply has no bytes and ends the connection, so the client meets the end of the
    // stream while one request waits for its answer and another is queued.
    service_.answer("GetWebRtcStatus", {}, true);
    TaskProbe<CaptureResponse> closed(client_->getWebRtcStatus());
    TaskProbe<CaptureResponse> queued(client_->getStoredIdentity());
    ASSERT_TRUE(settle(closed) && settle(queued));
    EXPECT_EQ(closed.value(), CaptureResponse::failure("Capture service socket closed"));
    EXPECT_EQ(queued.value(), CaptureResponse::failure("Capture service socket closed"));
    EXPECT_FALSE(client_->isConnected());

    connectClient();
    TaskProbe<CaptureResponse> dropped(client_->getWebRtcStatus());
    // A deliberate disconnect also settles the pending request, with a text of its own that tells
    // it apart from a socket closed by the service.
    waitWithin(client_->disconnect());
    ASSERT_TRUE(dropped.settled());
    EXPECT_EQ(dropped.value(), CaptureResponse::failure("Disconnected from capture service"));

    // An attempt overtaken by disconnect closes what it opened and answers false.
    TaskProbe<bool> late(client_->connect());
    waitWithin(client_->disconnect());
    ASSERT_TRUE(settle(late));
    EXPECT_FALSE(late.value());
    EXPECT_FALSE(client_->isConnected());
}

TEST_F(CaptureServiceClientTest, AConnectionNobodyAcceptsFails) {
    quint16 port = 0;
    {
        const ScriptedCaptureService gone;
        port = gone.port();
    }
    CaptureServiceClient client(clock_, options(port));
    const auto connected = waitWithin(client.connect());
    // The attempt has to finish with false by itself: the clock is not advanced, so no time limit
    // could end it.
    ASSERT_TRUE(connected);
    EXPECT_FALSE(*connected);
    EXPECT_FALSE(client.isConnected());
}

// A listener run by another user, in a child process: it reports how many bytes it received.
class ForeignListener {
public:
    ForeignListener() {
        int ports[2];
        if (pipe(ports) != 0 || pipe(received_) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            // The group goes first, because a process that has given up root may no longer change
            // it. If either call fails the child exits, so it never listens under the test's own
            // user.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            const int listener = socket(AF_INET, SOCK_STREAM, 0);
            // The port stays zero in the address, so the kernel picks a free one and getsockname
            // reads it back. It is reported after listen has succeeded, so the parent can connect
            // as soon as it knows the port.
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof(address);
            if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
                listen(listener, 1) != 0 ||
                getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
                _exit(3);
            }
            const std::uint16_t port = ntohs(address.sin_port);
            if (write(ports[1], &port, sizeof(port)) != sizeof(port)) _exit(4);
            const int connection = accept(listener, nullptr, nullptr);
            std::uint64_t total = 0;
            char chunk[4096];
            // Counts until the peer closes the connection or reading fails; the content is thrown
            // away. The total is therefore written once, after the connection is over.
            for (ssize_t n; (n = read(connection, chunk, sizeof(chunk))) > 0;) total += static_cast<std::uint64_t>(n);
            if (write(received_[1], &total, sizeof(total)) != sizeof(total)) _exit(5);
            // _exit ends the child without running the exit handlers and buffers it inherited from
            // the test process.
            _exit(0);
        }
        // The parent gives up its copy of the write end, so its later read sees the end of the
        // pipe if the child dies without reporting a total.
        close(received_[1]);
        if (read(ports[0], &port_, sizeof(port_)) != sizeof(port_)) port_ = 0;
        close(ports[0]);
        close(ports[1]);
    }
    ~ForeignListener() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(received_[0]);
    }

    quint16 port() const { return port_; }
    // After the client closed the connection.
    std::uint64_t bytesReceived() const {
        // All ones stands for a failed read. Zero would not do, as it is the very result the test
        // hopes for. The read blocks until the child has written its total.
        std::uint64_t total = ~0ULL;
        if (read(received_[0], &total, sizeof(total)) != sizeof(total)) return ~0ULL;
        return total;
    }

private:
    pid_t pid_ = -1;
    int received_[2] = {-1, -1};
    std::uint16_t port_ = 0;
};

TEST_F(CaptureServiceClientTest, CredentialsGoOnlyToAListenerOfTheSameUser) {
    service_.answer("StartAlwaysOn", captureMessage(R"({"AlwaysOnStarted":{"device_id":"d"}})"));
    connectClient();
    EXPECT_EQ(waitWithin(client_->startAlwaysOn("a", "Mac", "r", "wss://s")),
              (CaptureResponse{.success = true, .connected = true, .deviceId = "d"}));

    // Changing the user id in the child requires root. The same-user half above has already run by
    // then, and its checks count even when the rest is skipped.
    if (geteuid() != 0) GTEST_SKIP() << "running a listener as another user needs root";
    ForeignListener foreign;
    ASSERT_NE(foreign.port(), 0);
    CaptureServiceClient client(clock_, options(foreign.port()));
    // Connecting to the foreign listener succeeds. The user is checked when credentials are about
    // to be sent, not when the connection is made.
    ASSERT_EQ(waitWithin(client.connect()), true);
    const auto refused = waitWithin(client.startAlwaysOn("secret-access", "Mac", "secret-refresh", "wss://s"));
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->success);
    EXPECT_EQ(refused->error, "Capture service runs as another user; credentials withheld");
    // Closing the connection ends the child's read loop and makes it report its total, which the
    // next line waits for.
    waitWithin(client.disconnect());
    // Zero bytes means that not even a length prefix went out, so the refusal happens before
    // anything of the command is written.
    EXPECT_EQ(foreign.bytesReceived(), 0u);
}

}  // namespace
}  // namespace lumaris::app
