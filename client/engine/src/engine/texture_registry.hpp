#pragma once

#include <QImage>
#include <QObject>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace lumaris::engine {

// A picture source that a view draws. The view takes the latest frame whenever it paints, on
// the main thread; the same frame may be taken more than once. QImage shares its pixels, so
// handing one out copies nothing; RGB32 and ARGB32_Premultiplied draw fastest.
class Texture {
public:
    virtual ~Texture() = default;
    // A null image while there is nothing to show.
    virtual QImage copyPixelBuffer() = 0;
};

// Textures by id, for producers to register and views to draw. Ids start at 1 and are never
// reused. Safe to call from any thread; signals are emitted on the calling thread, so views on
// the main thread receive them queued when a worker marks a frame.
class TextureRegistry : public QObject {
    Q_OBJECT

public:
    // The new id, or 0 for a null texture.
    std::int64_t registerTexture(std::shared_ptr<Texture> texture);
    // False when the id is not registered.
    bool unregisterTexture(std::int64_t id);
    // False when the id is not registered; otherwise frameAvailable is emitted.
    bool markTextureFrameAvailable(std::int64_t id);

    std::shared_ptr<Texture> texture(std::int64_t id) const;

Q_SIGNALS:
    void frameAvailable(qint64 id);
    void textureUnregistered(qint64 id);

private:
    mutable std::mutex mutex_;
    std::map<std::int64_t, std::shared_ptr<Texture>> textures_;
    std::int64_t lastId_ = 0;
};

}  // namespace lumaris::engine
