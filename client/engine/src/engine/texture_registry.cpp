/*
 * Hands out ids for shared textures and looks them up under one mutex; both signals are emitted
 * with that mutex free.
 */
#include "engine/texture_registry.hpp"

namespace lumaris::engine {

std::int64_t TextureRegistry::registerTexture(std::shared_ptr<Texture> texture) {
    if (!texture) return 0;
    std::scoped_lock lock(mutex_);
    const auto id = ++lastId_;
    textures_.emplace(id, std::move(texture));
    return id;
}

bool TextureRegistry::unregisterTexture(std::int64_t id) {
    // Keeps the texture alive past the locked block, so that its destructor, if this was the last
    // reference, runs without the mutex held.
    std::shared_ptr<Texture> removed;
    {
        std::scoped_lock lock(mutex_);
        auto found = textures_.find(id);
        if (found == textures_.end()) return false;
        removed = std::move(found->second);
        textures_.erase(found);
    }
    // A directly connected slot may call back into the registry, which would deadlock under the
    // lock.
    Q_EMIT textureUnregistered(id);
    return true;
}

bool TextureRegistry::markTextureFrameAvailable(std::int64_t id) {
    {
        std::scoped_lock lock(mutex_);
        if (!textures_.contains(id)) return false;
    }
    Q_EMIT frameAvailable(id);
    return true;
}

std::shared_ptr<Texture> TextureRegistry::texture(std::int64_t id) const {
    std::scoped_lock lock(mutex_);
    auto found = textures_.find(id);
    return found != textures_.end() ? found->second : nullptr;
}

}  // namespace lumaris::engine
