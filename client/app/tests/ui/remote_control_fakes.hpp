#pragma once

#include <QList>
#include <QSize>

#include <deque>
#include <stdexcept>

#include "host/capture_viewers.hpp"
#include "ui/remote_session_controls.hpp"

namespace lumaris::app::testing {

// The connection manager's side as a script: whether a GameStream session takes requests, and a
// record of what was asked.
class FakeConnectionControls final : public RemoteConnectionControls {
public:
    RemoteConnectionFacts facts() const override { return current; }
    // The request is recorded before the session check, so a refused one still shows in
    // qualityCalls. An accepted one hands out the shared confirmation, which stays pending until
    // the test completes it.
    std::optional<GameStreamQualityRequest> setGameStreamQuality(int bitrateKbps, int fps, int height) override {
        qualityCalls << QList<int>{bitrateKbps, fps, height};
        if (!current.gameStream) return std::nullopt;
        return GameStreamQualityRequest{resolutionAppliesInSession, confirmation};
    }
    bool requestHostDisplayModes() override {
        ++displayModeRequests;
        return current.gameStream;
    }
    // Unlike a quality request, a refused change leaves no trace: displayChanges holds accepted
    // sizes only.
    bool setGameStreamHostDisplayResolution(int width, int height) override {
        if (!current.gameStream) return false;
        displayChanges << QSize(width, height);
        return true;
    }
    void holdGameStreamFallback() override { ++fallbackHolds; }

    // The facts are replaced before the signal, so a slot that calls facts() reads the new ones.
    // Writing to `current` directly changes the answers without telling anyone.
    void setFacts(const RemoteConnectionFacts& facts) {
        current = facts;
        Q_EMIT factsChanged();
    }

    RemoteConnectionFacts current;
    bool resolutionAppliesInSession = false;
    std::shared_ptr<AsyncResult<bool>> confirmation = std::make_shared<AsyncResult<bool>>();
    QList<QList<int>> qualityCalls;
    QList<QSize> displayChanges;
    int displayModeRequests = 0;
    int fallbackHolds = 0;
};

// The WebRTC viewer session as a script: its cached answers, what it was asked, and the host's
// answers to quality and host-control requests.
class FakeViewerControls final : public RemoteViewerControls {
public:
    std::optional<std::vector<HostDisplayMode>> cachedDisplayModes() const override { return modes; }
    std::optional<QSize> cachedCurrentDisplay() const override { return current; }
    int monitorCount() const override { return monitors; }
    int selectedMonitor() const override { return selected; }
    void requestDisplayModes() override { ++displayModeRequests; }
    void setHostDisplayResolution(int width, int height) override { displayChanges << QSize(width, height); }
    void setAdaptiveQuality(bool enabled) override { adaptive << enabled; }
    // A missing width is recorded as -1: 8000, 60, 1080 without a width becomes {8000, 60, 1080,
    // -1}.
    QCoro::Task<bool> sendQualitySettings(int bitrateKbps, int fps, int height, std::optional<int> width) override {
        qualityCalls << QList<int>{bitrateKbps, fps, height, width.value_or(-1)};
        // Thrown inside a coroutine, this reaches the caller when it awaits the task, not at the
        // call itself.
        if (qualityThrows) throw std::runtime_error("data channel closed");
        // The local copy ties this call to the answer in place when it was made; replacing
        // qualityAnswer later affects only later calls.
        const auto answer = qualityAnswer;
        co_return co_await AsyncResult<bool>::wait(answer);
    }
    void requestMonitorInfo() override { ++monitorInfoRequests; }
    void selectMonitor(int index) override { monitorSelections << index; }
    QCoro::Task<HostControlCommandResult> sendCtrlAltDel() override {
        ++ctrlAltDels;
        co_return controlAnswer;
    }
    QCoro::Task<HostControlCommandResult> sendRestart() override {
        ++restarts;
        co_return controlAnswer;
    }

    std::optional<std::vector<HostDisplayMode>> modes;
    std::optional<QSize> current;
    int monitors = 1;
    int selected = 0;
    bool qualityThrows = false;
    std::shared_ptr<AsyncResult<bool>> qualityAnswer = std::make_shared<AsyncResult<bool>>();
    // Shared by sendCtrlAltDel and sendRestart; their counters tell which was asked.
    HostControlCommandResult controlAnswer = HostControlCommandResult::Accepted;
    int displayModeRequests = 0;
    int monitorInfoRequests = 0;
    int ctrlAltDels = 0;
    int restarts = 0;
    QList<QSize> displayChanges;
    QList<bool> adaptive;
    QList<QList<int>> qualityCalls;
    QList<int> monitorSelections;
};

// The capture service's viewers from a script; a listing can be held open by the test.
class ScriptedCaptureViewers final : public CaptureViewers {
public:
    // The count rises before the hold, so a test can see that a listing has begun while it is
    // still open. The list is read after the hold, so viewers changed meanwhile appear in the
    // answer.
    QCoro::Task<QList<ViewerInfo>> listViewers() override {
        ++listings;
        if (holdListing) {
            const auto release = releaseListing;
            co_await AsyncResult<bool>::wait(release);
        }
        // A copy: QCoro moves from a co_returned member.
        co_return QList<ViewerInfo>(viewers);
    }
    // Kicking only records the id. The viewer stays listed until the test takes it out of
    // `viewers`.
    QCoro::Task<> kickViewer(QString viewerId) override {
        kicked << viewerId;
        co_return;
    }

    QList<ViewerInfo> viewers;
    bool holdListing = false;
    std::shared_ptr<AsyncResult<bool>> releaseListing = std::make_shared<AsyncResult<bool>>();
    int listings = 0;
    QStringList kicked;
};

}  // namespace lumaris::app::testing
