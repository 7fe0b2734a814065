/*
 * Checks the decisions behind the remote page as plain functions: which overlay covers the
 * picture, when the view-only banner appears, where the toolbar toggle may sit, how upload
 * progress reads and where the cursor image is painted. The tests build state values, pass them in
 * and compare the results, so no page, session or event loop takes part. The overlay is derived
 * from two states, the connection's and the viewer session's, and its table settles which of them
 * wins. Texts are compared whole, so a change of wording in the rules fails here.
 */
#include <gtest/gtest.h>

#include "qt_printers.hpp"
#include "ui/remote_screen_rules.hpp"

namespace lumaris::app {
namespace {

using Status = RemoteSessionStatus;

// One row of the overlay table. An empty `expected` means that nothing may cover the picture;
// otherwise it holds the status, an optional message and the flag the retry rows set to true.
struct OverlayCase {
    const char* name;
    RemoteConnectionState connection;
    RemoteViewerState viewer;
    std::optional<RemoteOverlayModel> expected;
};

TEST(RemoteScreenRulesTest, TheConnectionOverlayFollowsBothPaths) {
    const RemoteConnectionState gameStreamUp{
        .mode = RemoteTransportMode::GameStreamDirect, .phase = RemoteConnectionPhase::Connected, .isConnected = true};
    const RemoteConnectionState failed{.phase = RemoteConnectionPhase::Failed,
                                       .errorMessage = QStringLiteral("Host unreachable")};
    const RemoteConnectionState starting{.phase = RemoteConnectionPhase::GameStreamConnecting};
    // Phase and `isConnected` still say connected in this copy. The `reconnecting` flag alone
    // tells that the picture stopped, and it has to win over the rule that a connected stream
    // hides the overlay.
    RemoteConnectionState reconnecting = gameStreamUp;
    reconnecting.reconnecting = true;
    // The rows fix the precedence. A failed phase beats the `reconnecting` flag, and that flag
    // beats a connected or failed viewer session. With a default connection state the viewer's own
    // status decides. The last field depends on the error text: the reconnection errors and the
    // host that stopped answering offer a retry, "ICE failed" does not.
    const std::vector<OverlayCase> cases{
        {"GameStream connected hides it", gameStreamUp, {.status = Status::Disconnected}, std::nullopt},
        {"a connected session hides it", {}, {.status = Status::Connected}, std::nullopt},
        {"a failed connection shows its error",
         failed,
         {.status = Status::Disconnected},
         RemoteOverlayModel{Status::Error, QStringLiteral("Host unreachable"), false}},
        {"a GameStream start-up is connecting",
         starting,
         {.status = Status::Disconnected},
         RemoteOverlayModel{Status::Connecting, std::nullopt, false}},
        {"the session's own status",
         {},
         {.status = Status::Reconnecting},
         RemoteOverlayModel{Status::Reconnecting, std::nullopt, false}},
        {"a spent reconnect budget retries",
         {},
         {.status = Status::Error, .errorMessage = QStringLiteral("Reconnection failed")},
         RemoteOverlayModel{Status::Error, QStringLiteral("Reconnection failed"), true}},
        {"as the session words it",
         {},
         {.status = Status::Error, .errorMessage = QStringLiteral("Reconnection failed — tap to try again")},
         RemoteOverlayModel{Status::Error, QStringLiteral("Reconnection failed — tap to try again"), true}},
        {"another error does not",
         {},
         {.status = Status::Error, .errorMessage = QStringLiteral("ICE failed")},
         RemoteOverlayModel{Status::Error, QStringLiteral("ICE failed"), false}},
        {"a GameStream recovery that ended retries",
         {},
         {.status = Status::Error, .errorMessage = QStringLiteral("The host stopped answering — tap to reconnect")},
         RemoteOverlayModel{Status::Error, QStringLiteral("The host stopped answering — tap to reconnect"), true}},
        {"a live picture that stopped reconnects",
         reconnecting,
         {.status = Status::Connected},
         RemoteOverlayModel{Status::Reconnecting, QStringLiteral("The picture from the host stopped"), false}},
        {"a recovery between two streams reconnects",
         {.phase = RemoteConnectionPhase::GameStreamConnecting, .reconnecting = true},
         {.status = Status::Connected},
         RemoteOverlayModel{Status::Reconnecting, QStringLiteral("The picture from the host stopped"), false}},
        {"an error of the session beside the stream does not hide it",
         reconnecting,
         {.status = Status::Error, .errorMessage = QStringLiteral("The server rejected the request.")},
         RemoteOverlayModel{Status::Reconnecting, QStringLiteral("The picture from the host stopped"), false}},
        {"a failed connection shows its error over it",
         {.phase = RemoteConnectionPhase::Failed,
          .errorMessage = QStringLiteral("Host unreachable"),
          .reconnecting = true},
         {.status = Status::Disconnected},
         RemoteOverlayModel{Status::Error, QStringLiteral("Host unreachable"), false}},
    };
    // The check is non-fatal and prints the row's name, so one changed rule reports each row it
    // breaks.
    for (const OverlayCase& overlay : cases)
        EXPECT_EQ(remoteConnectionOverlay(overlay.connection, overlay.viewer), overlay.expected) << overlay.name;
    EXPECT_EQ(remoteOverlayText(Status::Error, QStringLiteral("Host unreachable")),
              "Connection Error\nHost unreachable");
    // A present but empty message counts as no message: the title stands alone, without a line
    // break after it.
    EXPECT_EQ(remoteOverlayText(Status::Error, QString()), "Connection Error");
    EXPECT_EQ(remoteOverlayText(Status::Reconnecting, QStringLiteral("The picture from the host stopped")),
              "Reconnecting...\nThe picture from the host stopped");
    EXPECT_EQ(remoteOverlayText(Status::Reconnecting, std::nullopt), "Reconnecting...");
}

TEST(RemoteScreenRulesTest, TheViewOnlyBannerShowsWhileAConnectedHostTakesNoInput) {
    EXPECT_EQ(remoteViewOnlyBanner({.status = Status::Connected, .remoteInputAvailable = false}),
              "This host is available in view-only mode.");
    // A reason given by the host replaces the general sentence instead of being added to it.
    EXPECT_EQ(remoteViewOnlyBanner({.status = Status::Connected,
                                    .remoteInputAvailable = false,
                                    .remoteInputUnavailableReason = QStringLiteral("Accessibility is off")}),
              "Accessibility is off");
    // Both conditions are needed. A session still connecting shows no banner even without input,
    // and the connected state below leaves `remoteInputAvailable` at its default, which has to
    // count as available.
    EXPECT_EQ(remoteViewOnlyBanner({.status = Status::Connecting, .remoteInputAvailable = false}), std::nullopt);
    EXPECT_EQ(remoteViewOnlyBanner({.status = Status::Connected}), std::nullopt);
}

TEST(RemoteScreenRulesTest, TheToolbarToggleStaysInsideThePage) {
    // x = -50 is raised to the margin of 8, and y = 9000 is lowered to 554, which leaves 46 of the
    // 600 below the toggle's origin.
    EXPECT_EQ(clampRemoteToolbarToggleOffset({-50, 9000}, {800, 600}, {}), QPointF(8, 554));
    // The page is only 40 wide, less than the 46 kept free at the far edge. The near margin wins,
    // so x becomes 8 and not a negative value; y = 300 is in range and stays.
    EXPECT_EQ(clampRemoteToolbarToggleOffset({300, 300}, {40, 600}, {}), QPointF(8, 300));
    // The third argument pushes the margin inwards: 10 + 8 = 18 across and 20 + 8 = 28 down.
    EXPECT_EQ(clampRemoteToolbarToggleOffset({0, 0}, {800, 600}, {10, 20, 0, 0}), QPointF(18, 28));
}

TEST(RemoteScreenRulesTest, UploadSpeedsReadInTheirUnit) {
    // Units change at powers of 1024, so 1023 is still in bytes. KB are rounded to whole numbers
    // (1536 / 1024 = 1.5 reads "2 KB/s"), while MB keep one decimal (1572864 / 1048576 = 1.5).
    const std::vector<std::pair<double, QString>> speeds{
        {1023, "1023 B/s"}, {1024, "1 KB/s"}, {1536, "2 KB/s"}, {1048576, "1.0 MB/s"}, {1572864, "1.5 MB/s"}};
    for (const auto& [speed, text] : speeds) EXPECT_EQ(formatUploadSpeed(speed), text) << speed;
    // The share is rounded, 42.6 to 43, and a speed of 0 is left out of the line.
    EXPECT_EQ(uploadProgressLine(0.426, 0), "43%");
    EXPECT_EQ(uploadProgressLine(1, 1536), "100%   2 KB/s");
}

TEST(RemoteScreenRulesTest, TheCursorIsPaintedWithItsHotspotUnderThePointerOrWhereTheSessionPlacesIt) {
    QImage shape(32, 32, QImage::Format_RGBA8888);
    shape.fill(Qt::white);
    RemoteCursorFrame cursor{.hotspot = {4, 4}, .image = shape, .scale = 2};
    // The scale applies to image and hotspot alike: the side is 32 * 2 = 64 and the hotspot 4 * 2
    // = 8, so the corner lies at 100 - 8 = 92 and 50 - 8 = 42.
    EXPECT_EQ(remoteCursorOverlayRect(cursor, {100, 50}), QRectF(92, 42, 64, 64));
    // A placement from the session overrides the pointer. The rectangle starts at the given
    // position with no hotspot subtracted, and its own factors replace `scale`: 32 * 0.5 = 16 wide
    // and 32 * 1 = 32 high.
    cursor.placement = RemoteCursorPlacementInView{.position = {10, 20}, .scaleX = 0.5, .scaleY = 1};
    EXPECT_EQ(remoteCursorOverlayRect(cursor, {100, 50}), QRectF(10, 20, 16, 32));

    EXPECT_TRUE(remoteCursorDrawable(cursor));
    // A cursor is drawn only if it is visible, has an image and applies to the selected monitor.
    // Each of the three refusals from here on lacks one of these.
    cursor.appliesToSelectedMonitor = false;
    EXPECT_FALSE(remoteCursorDrawable(cursor));
    EXPECT_FALSE(remoteCursorDrawable(RemoteCursorFrame{.visible = false, .image = shape}));
    EXPECT_FALSE(remoteCursorDrawable(RemoteCursorFrame{}));
}

}  // namespace
}  // namespace lumaris::app
