#pragma once

#include <QImage>
#include <QRect>
#include <QRgb>
#include <QSize>

#include <array>
#include <cstdint>
#include <optional>

namespace lumaris::bench {

// A frame's number as a patch of a screen: a cyan border around two rows of twelve cells, black
// for 0 and white for 1, that hold the number's 16 bits and then a CRC-8 of them. A picture that
// mixes two frames, or that a decoder drew from a broken reference, fails the check.
inline constexpr int kCounterCell = 24;
inline constexpr int kCounterColumns = 12;
inline constexpr int kCounterRows = 2;
inline constexpr int kCounterBorder = 12;
inline constexpr int kCounterCells = kCounterColumns * kCounterRows;
inline constexpr QRgb kCounterBorderColour = 0xff00ffffu;

QSize counterPatchSize();

// The patch that shows `frame`.
QImage counterPicture(std::uint16_t frame);

// What one look at the patch found.
struct CounterReading {
    enum Cell : std::uint8_t { Black, White, Unclear };
    // The frame's number; none when a cell is unclear or the cells fail their check.
    std::optional<std::uint16_t> frame;
    // What each cell showed: a new picture differs from the one before in at least one cell.
    std::array<Cell, kCounterCells> cells{};

    bool operator==(const CounterReading&) const = default;
};

// Reads the patch from `shown`, the part of a screen that its border bounds, however scaled.
CounterReading readCounter(const QImage& shown);

// Where `screen` shows the patch: the bounds of its border.
std::optional<QRect> counterPatchOn(const QImage& screen);

}  // namespace lumaris::bench
