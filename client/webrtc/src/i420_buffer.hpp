#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace lumaris::webrtc {

// One planar 4:2:0 picture (Y, then U, then V) in a single allocation, laid out the way
// GStreamer lays out I420 (rows padded to 4 bytes, chroma of odd sizes rounded up), so a
// frame source hands it to the encoder without copying it again.
class I420Buffer {
public:
    enum class Plane { Y = 0, U = 1, V = 2 };

    static constexpr int kMaxDimension = 16384;

    // Nothing for a size outside 1..kMaxDimension.
    static std::optional<I420Buffer> create(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }
    int stride(Plane plane) const;
    int planeHeight(Plane plane) const;
    std::span<std::byte> plane(Plane plane);
    std::span<const std::byte> plane(Plane plane) const;
    std::size_t size() const { return data_.size(); }

    // Gives the whole allocation away (the buffer is empty afterwards).
    std::vector<std::byte> release() && { return std::move(data_); }

private:
    I420Buffer(int width, int height);
    std::size_t offset(Plane plane) const;

    int width_;
    int height_;
    std::vector<std::byte> data_;
};

}  // namespace lumaris::webrtc
