#include "frame_counter.hpp"

#include <QPainter>

#include <cmath>

#include "screen_match.hpp"

namespace lumaris::bench {
namespace {

// How far a cell's brightness (0..255) may lie from black or white and still be read as it;
// a cell between the two is unclear. Wide enough for a coarsely quantised but clean picture.
constexpr int kBlackBelow = 80;
constexpr int kWhiteAbove = 176;
// How far the border's colour may drift through the codecs and colour conversions, and the least
// width of a row of it that counts as the border's top or bottom.
constexpr int kBorderTolerance = 64;
constexpr int kBorderShownWidth = 100;
constexpr double kShapeTolerance = 0.1;

// CRC-8 with the polynomial x^8 + x^2 + x + 1, over the number's two bytes, high byte first. It
// starts from all ones, so that an all-black patch, as a viewer shows while it has no picture,
// fails it.
std::uint8_t checkOf(std::uint16_t frame) {
    std::uint8_t crc = 0xff;
    for (const std::uint8_t byte : {std::uint8_t(frame >> 8), std::uint8_t(frame & 0xff)}) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = std::uint8_t((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// The 24 bits that the cells show, the first cell's the highest.
std::uint32_t bitsOf(std::uint16_t frame) {
    return std::uint32_t(frame) << 8 | checkOf(frame);
}

QRect cellArea(int cell) {
    return QRect(kCounterBorder + cell % kCounterColumns * kCounterCell,
                 kCounterBorder + cell / kCounterColumns * kCounterCell, kCounterCell, kCounterCell);
}

}  // namespace

QSize counterPatchSize() {
    return QSize(2 * kCounterBorder + kCounterColumns * kCounterCell, 2 * kCounterBorder + kCounterRows * kCounterCell);
}

QImage counterPicture(std::uint16_t frame) {
    QImage picture(counterPatchSize(), QImage::Format_RGB32);
    picture.fill(kCounterBorderColour);
    QPainter painter(&picture);
    const std::uint32_t bits = bitsOf(frame);
    for (int cell = 0; cell < kCounterCells; ++cell) {
        const bool one = (bits >> (kCounterCells - 1 - cell) & 1u) != 0;
        painter.fillRect(cellArea(cell), one ? Qt::white : Qt::black);
    }
    return picture;
}

CounterReading readCounter(const QImage& shown) {
    CounterReading reading;
    if (shown.isNull()) {
        reading.cells.fill(CounterReading::Unclear);
        return reading;
    }
    const QImage image = shown.convertToFormat(QImage::Format_RGB32);
    const double scaleX = double(image.width()) / counterPatchSize().width();
    const double scaleY = double(image.height()) / counterPatchSize().height();
    std::uint32_t bits = 0;
    bool clear = true;
    for (int cell = 0; cell < kCounterCells; ++cell) {
        // The middle half of the cell, clear of the blur at its edges.
        const QRectF area = cellArea(cell);
        const QRect sampled =
            QRectF(area.x() + area.width() / 4, area.y() + area.height() / 4, area.width() / 2, area.height() / 2)
                .toRect();
        const QRect onScreen =
            QRect(int(sampled.x() * scaleX), int(sampled.y() * scaleY), std::max(1, int(sampled.width() * scaleX)),
                  std::max(1, int(sampled.height() * scaleY)))
                .intersected(image.rect());
        long long sum = 0;
        for (int y = onScreen.top(); y <= onScreen.bottom(); ++y) {
            for (int x = onScreen.left(); x <= onScreen.right(); ++x) sum += qGray(image.pixel(x, y));
        }
        const long long pixels = std::max<long long>(1, (long long)onScreen.width() * onScreen.height());
        const long long brightness = sum / pixels;
        const auto value = brightness < kBlackBelow   ? CounterReading::Black
                           : brightness > kWhiteAbove ? CounterReading::White
                                                      : CounterReading::Unclear;
        reading.cells[std::size_t(cell)] = value;
        clear = clear && value != CounterReading::Unclear;
        bits = bits << 1 | (value == CounterReading::White ? 1u : 0u);
    }
    const auto frame = std::uint16_t(bits >> 8);
    if (clear && bitsOf(frame) == bits) reading.frame = frame;
    return reading;
}

std::optional<QRect> counterPatchOn(const QImage& screen) {
    const auto border =
        program::testing::fillOf(screen, QColor(kCounterBorderColour), kBorderShownWidth, {}, kBorderTolerance);
    // Scaled alike both ways, or something else of that colour was taken for part of the border.
    const QSize size = counterPatchSize();
    if (!border || std::abs(double(border->width()) * size.height() / (double(border->height()) * size.width()) - 1) >
                       kShapeTolerance)
        return std::nullopt;
    return border;
}

}  // namespace lumaris::bench
