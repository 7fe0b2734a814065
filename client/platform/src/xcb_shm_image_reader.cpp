/*
 * Captures parts of the root window by letting the X server write pixels into a System V segment
 * that this process has mapped too. A read takes the lock, makes sure the segment is large enough,
 * waits for the server's reply and copies the pixels out. A failed read drops the segment, and the
 * next one starts with a new one.
 */
#include "xcb_shm_image_reader.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

namespace lumaris::platform {

std::unique_ptr<XcbShmImageReader> XcbShmImageReader::open(std::shared_ptr<const XcbConnection> connection) {
    auto* c = connection->get();
    const auto* extension = xcb_get_extension_data(c, &xcb_shm_id);
    if (extension == nullptr || extension->present == 0) return nullptr;
    if (!connection->reply<xcb_shm_query_version_reply_t>(xcb_shm_query_version(c))) return nullptr;
    return std::unique_ptr<XcbShmImageReader>(new XcbShmImageReader(std::move(connection)));
}

XcbShmImageReader::~XcbShmImageReader() {
    release_segment();
}

bool XcbShmImageReader::ensure_segment(std::size_t bytes) {
    if (segment_ != 0 && size_ >= bytes) return true;
    release_segment();
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    // This process only reads the pixels; the attach request below passes 0 for read-only, as the
    // server has to write them.
    void* memory = shmat(id, nullptr, SHM_RDONLY);
    if (memory == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    auto* c = connection_->get();
    const auto segment = xcb_generate_id(c);
    const bool attached = connection_->check(xcb_shm_attach_checked(c, segment, static_cast<std::uint32_t>(id), 0));
    // Marked for removal at once: the segment goes away when both sides have detached.
    shmctl(id, IPC_RMID, nullptr);
    if (!attached) {
        // A server that answers late may still attach it: detach it then too.
        xcb_shm_detach(c, segment);
        shmdt(memory);
        return false;
    }
    // The fields are set together only after both sides have attached, so a nonzero `segment_`
    // implies a valid `memory_`.
    segment_ = segment;
    memory_ = static_cast<std::uint8_t*>(memory);
    size_ = bytes;
    return true;
}

void XcbShmImageReader::release_segment() {
    if (segment_ == 0) return;
    xcb_shm_detach(connection_->get(), segment_);
    connection_->sync();
    shmdt(memory_);
    segment_ = 0;
    memory_ = nullptr;
    size_ = 0;
}

std::optional<DisplayImage> XcbShmImageReader::read(std::int16_t x, std::int16_t y, std::uint16_t width,
                                                    std::uint16_t height) {
    std::lock_guard lock(mutex_);
    // Room is reckoned at four bytes per pixel: 1920 by 1080 needs 8,294,400 bytes. The
    // `std::size_t` start keeps the product from being computed in `int`.
    const std::size_t bytes = std::size_t{width} * height * 4;
    // Refusing an empty rectangle here also keeps the division by `height` below from dividing by
    // zero.
    if (bytes == 0 || !ensure_segment(bytes)) return std::nullopt;
    auto* c = connection_->get();
    const auto reply = connection_->reply<xcb_shm_get_image_reply_t>(
        xcb_shm_get_image(c, connection_->root(), x, y, width, height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0));
    if (!reply || reply->size > size_) {
        release_segment();
        return std::nullopt;
    }
    DisplayImage image;
    image.width = width;
    image.height = height;
    image.bits_per_pixel = connection_->bits_per_pixel(reply->depth);
    // Taken from the size the server reports, so that any padding at the end of a row is counted.
    image.bytes_per_row = reply->size / height;
    // Copied while the lock is held, since the next read overwrites the segment.
    image.data.assign(memory_, memory_ + reply->size);
    return image;
}

}  // namespace lumaris::platform
