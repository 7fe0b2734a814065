/*
 * Computes the layout of a 4:2:0 picture and hands out its planes as views into one allocation.
 * Allocation size, plane offsets and view lengths all derive from stride and planeHeight, so a
 * change there moves them together. For 5x3, luma takes 8 bytes by 4 rows and each chroma plane 4
 * by 2, which puts U at 32, V at 40 and the end at 48.
 */
#include "i420_buffer.hpp"

namespace lumaris::webrtc {
namespace {

constexpr int roundUp2(int value) {
    return (value + 1) & ~1;
}
constexpr int roundUp4(int value) {
    return (value + 3) & ~3;
}

}  // namespace

std::optional<I420Buffer> I420Buffer::create(int width, int height) {
    if (width < 1 || height < 1 || width > kMaxDimension || height > kMaxDimension) return std::nullopt;
    return I420Buffer(width, height);
}

I420Buffer::I420Buffer(int width, int height) : width_(width), height_(height) {
    data_.resize(offset(Plane::V) + static_cast<std::size_t>(stride(Plane::V)) * planeHeight(Plane::V));
}

int I420Buffer::stride(Plane plane) const {
    return plane == Plane::Y ? roundUp4(width_) : roundUp4(roundUp2(width_) / 2);
}

int I420Buffer::planeHeight(Plane plane) const {
    return plane == Plane::Y ? height_ : roundUp2(height_) / 2;
}

std::size_t I420Buffer::offset(Plane plane) const {
    // Space is reserved for an even number of luma rows, so an odd height leaves one row before U
    // that the Y view does not cover.
    const std::size_t lumaSize = static_cast<std::size_t>(stride(Plane::Y)) * roundUp2(height_);
    switch (plane) {
        case Plane::Y:
            return 0;
        case Plane::U:
            return lumaSize;
        case Plane::V:
            return lumaSize + static_cast<std::size_t>(stride(Plane::U)) * planeHeight(Plane::U);
    }
    return 0;
}

std::span<std::byte> I420Buffer::plane(Plane plane) {
    return std::span(data_).subspan(offset(plane), static_cast<std::size_t>(stride(plane)) * planeHeight(plane));
}

std::span<const std::byte> I420Buffer::plane(Plane plane) const {
    return std::span(data_).subspan(offset(plane), static_cast<std::size_t>(stride(plane)) * planeHeight(plane));
}

}  // namespace lumaris::webrtc
