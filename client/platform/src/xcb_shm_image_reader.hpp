#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "display_list.hpp"
#include "xcb_connection.hpp"

namespace lumaris::platform {

// Reads rectangles of the root window through a shared-memory segment (MIT-SHM), so that a frame
// is not copied through the X socket. Keeps one segment, grown when a larger rectangle is read.
// Reads are serialised; any thread may read.
class XcbShmImageReader {
public:
    // Empty when the server lacks MIT-SHM.
    static std::unique_ptr<XcbShmImageReader> open(std::shared_ptr<const XcbConnection> connection);
    ~XcbShmImageReader();
    XcbShmImageReader(const XcbShmImageReader&) = delete;
    XcbShmImageReader& operator=(const XcbShmImageReader&) = delete;

    // Empty when the server refuses the read (the segment is then given up and made again).
    std::optional<DisplayImage> read(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height);

private:
    explicit XcbShmImageReader(std::shared_ptr<const XcbConnection> connection) : connection_(std::move(connection)) {}

    bool ensure_segment(std::size_t bytes);
    void release_segment();

    std::shared_ptr<const XcbConnection> connection_;
    std::mutex mutex_;
    std::uint32_t segment_ = 0;  // the server's name for it; 0 when none is attached
    std::uint8_t* memory_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace lumaris::platform
