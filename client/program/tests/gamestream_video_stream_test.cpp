/*
 * Streams 300 encoded frames through the app's method channel, once as H.264 and once as H.265,
 * and checks what comes out at the other end. Each unit goes in through "submit" and is answered
 * asynchronously with telemetry, while the decoded image is announced by the texture registry and
 * painted by a widget. The test keeps a small window of unanswered units, stores each answer by
 * unit number, and judges order, publishing and counters after the last answer is in. The
 * fixture's replies and events are shared by both rounds, so they are reset before each one.
 */
#include <gtest/gtest.h>

#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "video_channel_fixture.hpp"

namespace lumaris::program {
namespace {

using engine::Value;

// What the remote view does with a texture: it draws the texture's image whenever the
// registry says a new frame is there.
class TextureView final : public QWidget {
public:
    TextureView(engine::TextureRegistry& registry, std::int64_t textureId)
        : registry_(registry), textureId_(textureId) {
        connect(&registry, &engine::TextureRegistry::frameAvailable, this, [this](qint64 id) {
            // repaint() paints within this call, so a visible view pulls the pixel buffer once for
            // each announced frame; update() could merge several announcements into one paint and
            // lower the pull count.
            if (id == textureId_) repaint();
        });
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        if (const auto texture = registry_.texture(textureId_)) {
            const QImage image = texture->copyPixelBuffer();
            if (!image.isNull()) painter.drawImage(rect(), image);
        }
    }

private:
    engine::TextureRegistry& registry_;
    std::int64_t textureId_;
};

// The mean colour of a region of the image.
QColor meanColour(const QImage& image, QRect region) {
    // QRect's bottom() and right() are the last row and column inside the region, hence the <= in
    // both loops. QRect(8, 8, 60, 40) covers x 8 to 67 and y 8 to 47, which gives the 2400 pixels
    // that width times height divides by. The region must not be empty and must lie within the
    // image.
    long red = 0, green = 0, blue = 0;
    for (int y = region.top(); y <= region.bottom(); ++y) {
        for (int x = region.left(); x <= region.right(); ++x) {
            const QColor colour = image.pixelColor(x, y);
            red += colour.red(), green += colour.green(), blue += colour.blue();
        }
    }
    const long count = long(region.width()) * region.height();
    return QColor(int(red / count), int(green / count), int(blue / count));
}

class GameStreamVideoStreamTest : public testing::VideoChannelFixture {};

TEST_F(GameStreamVideoStreamTest, ThreeHundredFramesReachTheTextureInOrder) {
    constexpr std::size_t kFrames = 300;
    constexpr std::size_t kWindow = 4;
    for (const auto codec : {GameStreamVideoCodec::h264, GameStreamVideoCodec::h265}) {
        const std::string name(rawValue(codec));
        SCOPED_TRACE(name);
        const auto units = testing::makeTestStream(codec, kFrames, {320, 240}, 60);
        ASSERT_EQ(units.size(), kFrames) << "the ffmpeg command made no stream";
        replies.assign(kFrames, std::nullopt);
        events.clear();
        const auto textureId = initialize();
        TextureView view(host.textureRegistry(), textureId);
        view.resize(320, 240);
        view.show();

        std::vector<int> answers(kFrames, 0);
        std::size_t sent = 0;
        std::size_t answered = 0;
        // At most a few units in flight, as App keeps them, so that admission never refuses one.
        const auto pump = [&] {
            // Each poll of waitUntil tops the window up: with 10 sent and 7 answered, one more
            // unit goes out and then four are open. The callback takes its own copy of i, because
            // sent has moved on by the time later answers arrive.
            while (sent < kFrames && sent - answered < kWindow) {
                const auto i = sent++;
                app.invokeMethod(
                    "submit",
                    testing::submitArguments(units[i].bytes, name, static_cast<std::int64_t>(i), units[i].keyframe),
                    [&, i](engine::MethodResult result) {
                        // Counting the answers, not just storing them, exposes a unit that is
                        // answered twice.
                        ++answers[i];
                        ++answered;
                        replies[i] = std::move(result);
                    });
            }
            return answered == kFrames;
        };
        ASSERT_TRUE(app::testing::waitUntil(pump, std::chrono::minutes(3)));
        ASSERT_TRUE(app::testing::waitUntil([this] { return !events.empty(); }));

        std::int64_t pulls = 0;
        std::size_t nextKeyframe = kFrames;
        // Walking backwards keeps nextKeyframe at the nearest keyframe after unit i. If that is
        // unit 60, unit 56 was out of the window before it was sent (56 + 4 <= 60) and must be
        // published, while 57 to 59 may have been superseded. The starting value kFrames exempts
        // the last three units in the same way.
        for (std::size_t i = kFrames; i-- > 0;) {
            EXPECT_EQ(answers[i], 1) << "unit " << i;
            ASSERT_TRUE(replies[i] && replies[i]->isSuccess()) << "unit " << i;
            const auto& telemetry = replies[i]->value();
            EXPECT_EQ(telemetry.get("frameIndex").asInt64(), static_cast<std::int64_t>(i));
            EXPECT_EQ(telemetry.get("outputWidth").asInt64(), 320);
            // A keyframe supersedes the images of units still in flight before it, and only those.
            if (i + kWindow <= nextKeyframe) {
                EXPECT_EQ(telemetry.get("framePublished"), Value(true)) << "unit " << i;
            }
            if (units[i].keyframe) nextKeyframe = i;
        }
        for (std::size_t i = 0; i < kFrames; ++i) {
            // A missing count reads as -1 and fails even at unit 0, since pulls starts at 0.
            const auto pulled = replies[i]->value().get("texturePullCount").asInt64().value_or(-1);
            EXPECT_GE(pulled, pulls) << "texture pulls went backwards at unit " << i;
            pulls = pulled;
        }
        const auto& last = replies.back()->value();
        EXPECT_EQ(last.get("framesDecoded").asInt64(), static_cast<std::int64_t>(kFrames));
        // Images superseded by a keyframe are not late: in order, nothing is.
        const auto shown = std::ranges::count_if(
            replies, [](const auto& reply) { return reply->value().get("framePublished") == Value(true); });
        EXPECT_EQ(last.get("framesRendered").asInt64(), static_cast<std::int64_t>(shown));
        EXPECT_EQ(last.get("lateOutputDrops").asInt64(), 0);
        EXPECT_GT(pulls, 0);
        // The whole vector is compared, so a second announcement during the 300 frames fails too.
        EXPECT_EQ(events, std::vector<std::string>{"firstFrameRendered"});

        // grab() renders the widget through paintEvent again and so shows the texture's current
        // image. The mean over a patch and the tolerance of 16 leave room for lossy coding.
        const QImage grabbed = view.grab().toImage();
        const QColor box = meanColour(grabbed, QRect(8, 8, 60, 40));
        EXPECT_NEAR(box.red(), testing::kBoxColour.red(), 16);
        EXPECT_NEAR(box.green(), testing::kBoxColour.green(), 16);
        EXPECT_NEAR(box.blue(), testing::kBoxColour.blue(), 16);
        EXPECT_TRUE(call("dispose").isSuccess());
    }
}

}  // namespace
}  // namespace lumaris::program
