/*
 * Checks the geometry that links the local view to the remote screen. fittedVideoRect scales the
 * video to fit the view and centres it; toRemoteNormalized undoes zoom and pan and expresses a
 * view point as a fraction from 0 to 1 of that rectangle. The transform is also a plain value that
 * can be compared, hashed and printed.
 */
#include <QSet>

#include <gtest/gtest.h>

#include <cmath>

#include "core/remote_view_transform.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

// The expected rectangles are rounded to two decimals, so they can be off by up to this much.
constexpr double kTolerance = 0.005;

void expectNear(const std::optional<QPointF>& actual, QPointF expected) {
    // ASSERT leaves only this helper, not the calling test, but it does so before an empty
    // optional is dereferenced.
    ASSERT_TRUE(actual.has_value());
    EXPECT_NEAR(actual->x(), expected.x(), kTolerance);
    EXPECT_NEAR(actual->y(), expected.y(), kTolerance);
}

TEST(RemoteViewTransform, FitsTheVideoIntoTheViewCentred) {
    struct Case {
        const char* name;
        QSizeF view;
        QSizeF video;
        QRectF expected;
    };
    // The smaller of the two ratios sets the scale. In the first case 500/1080 is below 1000/1920,
    // so the width is 1920 * 500/1080 = 888.89 and the left margin (1000 - 888.89) / 2 = 55.56.
    const Case cases[] = {
        {"pillar-boxed", {1000, 500}, {1920, 1080}, {55.56, 0, 888.89, 500}},
        {"letter-boxed", {1000, 1000}, {1920, 1080}, {0, 218.75, 1000, 562.5}},
        {"same aspect", {1280, 720}, {1920, 1080}, {0, 0, 1280, 720}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rect = RemoteViewTransform::fittedVideoRect(c.view, c.video);
        ASSERT_TRUE(rect.has_value());
        EXPECT_NEAR(rect->left(), c.expected.left(), kTolerance);
        EXPECT_NEAR(rect->top(), c.expected.top(), kTolerance);
        EXPECT_NEAR(rect->width(), c.expected.width(), kTolerance);
        EXPECT_NEAR(rect->height(), c.expected.height(), kTolerance);
    }
    // A zero or negative side leaves no usable scale, so there is no rectangle and no position,
    // whichever of the two sizes is at fault.
    const QSizeF degenerate[] = {{0, 500}, {1000, 0}, {-1, 500}};
    for (const QSizeF& size : degenerate) {
        EXPECT_EQ(RemoteViewTransform::fittedVideoRect(size, {1920, 1080}), std::nullopt);
        EXPECT_EQ(RemoteViewTransform::fittedVideoRect({1000, 500}, size), std::nullopt);
        // The order of the sizes differs between the two functions: here the video comes before
        // the view.
        EXPECT_EQ(RemoteViewTransform().toRemoteNormalized({10, 10}, size, {1000, 500}), std::nullopt);
    }
}

TEST(RemoteViewTransform, MapsViewPointsToNormalisedRemotePositions) {
    const RemoteViewTransform identity;
    const QSizeF view(1000, 500);
    const QSizeF video(1920, 1080);
    expectNear(identity.toRemoteNormalized({500, 250}, video, view), {0.5, 0.5});
    expectNear(identity.toRemoteNormalized({10, 250}, video, view), {0.0, 0.5});  // left of the video
    // Points outside the video are clamped to its nearest edge, each axis on its own.
    expectNear(identity.toRemoteNormalized({2000, -40}, video, view), {1.0, 0.0});
    expectNear(identity.toRemoteNormalized({55.56 + 888.89 / 4, 125}, video, view), {0.25, 0.25});

    // Zoomed twice about the video's centre and panned 100 px right: the view's centre shows
    // the point 50 px left of the video's centre.
    const RemoteViewTransform zoomed{2.0, QPointF(100, 0)};
    EXPECT_FALSE(zoomed.isIdentity());
    // The 100 px pan is in view pixels, so at scale 2 it is 50 px of the fitted video, which is
    // 888.89 wide: 0.5 - 0.056 = 0.444.
    expectNear(zoomed.toRemoteNormalized({500, 250}, video, view), {0.5 - 50 / 888.89, 0.5});
    expectNear(zoomed.toRemoteNormalized({600, 250}, video, view), {0.5, 0.5});
}

TEST(RemoteViewTransform, ComparesHashesAndPrintsAsAValue) {
    const RemoteViewTransform identity;
    EXPECT_TRUE(identity.isIdentity());
    EXPECT_EQ(identity.toString(), QStringLiteral("RemoteViewTransform(scale: 1.00, offset: Offset(0.0, 0.0))"));
    const RemoteViewTransform panned{1.5, QPointF(12.34, -3)};
    EXPECT_EQ(panned.toString(), QStringLiteral("RemoteViewTransform(scale: 1.50, offset: Offset(12.3, -3.0))"));
    EXPECT_FALSE(panned.isIdentity());
    EXPECT_EQ(panned, (RemoteViewTransform{1.5, QPointF(12.34, -3)}));
    // Both offsets would print as 12.3, so the printed text cannot stand in for a comparison.
    EXPECT_FALSE(panned == (RemoteViewTransform{1.5, QPointF(12.34 + 1e-9, -3)})) << "equality is exact";

    // The third element equals panned, so the set keeps two; this needs equal transforms to have
    // equal hashes.
    const QSet<RemoteViewTransform> set{identity, panned, RemoteViewTransform{1.5, QPointF(12.34, -3)}};
    EXPECT_EQ(set.size(), 2);
}

}  // namespace
}  // namespace lumaris::app
