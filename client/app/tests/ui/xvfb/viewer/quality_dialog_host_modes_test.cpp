#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <algorithm>
#include <iostream>
#include <set>

#include "await_task.hpp"
#include "hostile_host_messages.hpp"
#include "loop_turns.hpp"
#include "session/resident_memory.hpp"
#include "session_peers_fixture.hpp"
#include "ui/absent_remote_controls.hpp"
#include "ui/remote_control_ports.hpp"
#include "ui/widgets/choice_tile.hpp"
#include "ui/widgets/quality_settings_dialog.hpp"
#include "xvfb_display.hpp"

// The quality dialog on the test's own X server, open over a real viewer session while its host
// reports display modes by the thousand: the dialog shows the few the viewer keeps, makes their
// tiles again only when those change, and the loop keeps turning.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using webrtc::testing::LoopTurns;

class QualityDialogHostModesTest : public testing::SessionPeersFixture {
protected:
    void SetUp() override {
        LUMARIS_REQUIRE_XVFB();
        SessionPeersFixture::SetUp();
    }

    std::set<const ChoiceTile*> modeTiles(const QWidget& dialog) const {
        std::set<const ChoiceTile*> tiles;
        for (const ChoiceTile* tile : dialog.findChildren<ChoiceTile*>()) {
            if (tile->name().contains(QStringLiteral(" x ")) && tile->isVisible()) tiles.insert(tile);
        }
        return tiles;
    }
};

TEST_F(QualityDialogHostModesTest, ThousandsOfModesShowAsTheFewTheViewerKeepsMadeOnceWhileTheLoopTurns) {
    startHost();
    RemoteSessionNotifier* opened = openConnectedSession(false);
    ASSERT_NE(opened, nullptr);
    AbsentConnectionControls connection;
    NotifierViewerControls viewerControls(*opened);
    const qint64 memoryBefore = residentMemoryMiB().value_or(0);
    auto dialog = std::make_unique<QualitySettingsDialog>(
        QualitySettingsController::Parts{connection, viewerControls, *harness.settings, harness.clock},
        QualityDialogLabels{.resolutionLabel = QStringLiteral("1280x720")}, nullptr);
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));

    LoopTurns loop;
    ASSERT_TRUE(host->sendToViewer(testing::displayModesOfTheLargestMessage()));
    ASSERT_TRUE(testing::waitUntil([&] { return !modeTiles(*dialog).empty(); }, 60s));
    const qint64 firstPause = loop.longestPauseMs();
    const std::set<const ChoiceTile*> shown = modeTiles(*dialog);
    EXPECT_EQ(shown.size(), static_cast<std::size_t>(kMaximumHostDisplayModes));

    // The same modes in another order, and then again: the tiles stay those made first.
    for (const bool reversed : {true, false})
        ASSERT_TRUE(host->sendToViewer(testing::displayModesOfTheLargestMessage(800, reversed)));
    ASSERT_TRUE(host->sendToViewer(QStringLiteral(R"({"type":"cursor","x":7,"y":0})")));
    ASSERT_TRUE(testing::waitUntil([&] { return opened->cursor() && opened->cursor()->x == 7; }, 60s));
    QTest::qWait(50);
    EXPECT_EQ(modeTiles(*dialog), shown);

    dialog.reset();
    QTest::qWait(50);
    std::cout << "dialog with the modes of a 64 KiB message: longest pause of the loop " << firstPause
              << " ms, resident memory " << memoryBefore << " -> " << residentMemoryMiB().value_or(0)
              << " MiB once closed\n";
    // Far above what a sanitizer build takes for the tiles kept, far below the seconds a tile per
    // mode took.
    EXPECT_LT(firstPause, 2000);
}

}  // namespace
}  // namespace lumaris::app
