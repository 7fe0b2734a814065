/*
 * Checks the registry that hands out ids for textures and tells views about new frames and
 * removals. A texture is registered, looked up by id and unregistered, while Qt signals carry the
 * id to a view object. The last test marks frames from another thread and checks that the view
 * hears of them on its own thread, which needs the event loop to run.
 */
#include <QObject>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "engine/texture_registry.hpp"
#include "engine_test_support.hpp"

namespace lumaris::engine {
namespace {

using testing::waitUntil;

// A 4 by 2 image of one colour, so a test can recognise the texture by any pixel.
class SolidTexture : public Texture {
public:
    explicit SolidTexture(QRgb colour) : image_(4, 2, QImage::Format_RGB32) { image_.fill(colour); }
    QImage copyPixelBuffer() override { return image_; }

private:
    QImage image_;
};

TEST(TextureRegistry, IdsAreNonZeroAndNeverReused) {
    TextureRegistry registry;
    std::set<std::int64_t> ids;
    for (int i = 0; i < 5; ++i) {
        const auto id = registry.registerTexture(std::make_shared<SolidTexture>(qRgb(i, 0, 0)));
        EXPECT_GT(id, 0);
        ids.insert(id);
        // Ids 1, 3 and 5 in order of creation are released at once, so a registry that handed out
        // freed ids again would leave fewer than five in the set.
        if (i % 2 == 0) {
            EXPECT_TRUE(registry.unregisterTexture(id));
        }
    }
    EXPECT_EQ(ids.size(), 5u);
    EXPECT_EQ(registry.registerTexture(nullptr), 0) << "nothing to register";
}

TEST(TextureRegistry, ViewsFindRegisteredTexturesUntilTheyAreUnregistered) {
    TextureRegistry registry;
    std::vector<qint64> unregistered;
    QObject view;
    // The view is declared after the vector and so destroyed first, which ends the connection
    // before the vector it writes to is gone.
    QObject::connect(&registry, &TextureRegistry::textureUnregistered, &view,
                     [&unregistered](qint64 id) { unregistered.push_back(id); });
    const auto id = registry.registerTexture(std::make_shared<SolidTexture>(qRgb(10, 20, 30)));
    const auto texture = registry.texture(id);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->copyPixelBuffer().pixel(3, 1), qRgb(10, 20, 30));

    EXPECT_TRUE(registry.unregisterTexture(id));
    EXPECT_EQ(registry.texture(id), nullptr);
    EXPECT_FALSE(registry.unregisterTexture(id));
    EXPECT_EQ(registry.texture(12345), nullptr);
    // Two calls to unregisterTexture gave one signal: the refused second call stays silent.
    EXPECT_EQ(unregistered, std::vector<qint64>{id});
    EXPECT_EQ(texture->copyPixelBuffer().width(), 4) << "a view still drawing keeps its texture alive";
}

TEST(TextureRegistry, AFrameMarkedOnAWorkerReachesTheViewOnTheMainThread) {
    TextureRegistry registry;
    const auto id = registry.registerTexture(std::make_shared<SolidTexture>(qRgb(1, 2, 3)));
    const auto gone = registry.registerTexture(std::make_shared<SolidTexture>(qRgb(1, 2, 3)));
    registry.unregisterTexture(gone);
    std::vector<qint64> notified;
    std::vector<QThread*> threads;
    QObject view;
    // The view belongs to the test's thread, so Qt queues a signal emitted on the worker and runs
    // the lambda here. Both vectors are therefore touched by one thread and need no lock.
    QObject::connect(&registry, &TextureRegistry::frameAvailable, &view, [&](qint64 textureId) {
        notified.push_back(textureId);
        threads.push_back(QThread::currentThread());
    });

    // Starts as true, so that false afterwards proves the worker's call returned it. The join
    // makes it visible to this thread.
    bool markedGone = true;
    std::thread decoder([&] {
        registry.markTextureFrameAvailable(id);
        markedGone = registry.markTextureFrameAvailable(gone);
        registry.markTextureFrameAvailable(id);
    });
    decoder.join();
    // Queued signals are delivered only while events are processed, so the test has to wait even
    // though the worker has ended. Two marks of one id must arrive as two signals.
    ASSERT_TRUE(waitUntil([&notified] { return notified.size() == 2; }));
    EXPECT_FALSE(markedGone);
    EXPECT_EQ(notified, (std::vector<qint64>{id, id}));
    EXPECT_EQ(threads, (std::vector<QThread*>{QThread::currentThread(), QThread::currentThread()}));
}

}  // namespace
}  // namespace lumaris::engine
