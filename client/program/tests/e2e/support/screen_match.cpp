/*
 * Locates areas of one colour in a screenshot and measures how closely part of it resembles a
 * given picture. fillBandsOf() does the searching: it gathers matching rows into bands, which
 * fillOf() joins into one rectangle and connectButtonOf() picks from. The functions keep no state,
 * and a search that finds nothing returns an empty optional, so tests can repeat them on fresh
 * screenshots.
 */
#include "screen_match.hpp"

#include <cmath>
#include <cstdlib>
#include <vector>

namespace lumaris::program::testing {

bool shows(QRgb pixel, QColor colour, int tolerance) {
    return std::abs(qRed(pixel) - colour.red()) <= tolerance && std::abs(qGreen(pixel) - colour.green()) <= tolerance &&
           std::abs(qBlue(pixel) - colour.blue()) <= tolerance;
}

namespace {

// The bounds of each run of adjacent rows with at least `minimumWidth` pixels of `colour`, top
// to bottom.
std::vector<QRect> fillBandsOf(const QImage& screen, QColor colour, int minimumWidth, QRect area, int tolerance) {
    const QImage image = screen.convertToFormat(QImage::Format_RGB32);
    const QRect searched = area.isEmpty() ? image.rect() : area.intersected(image.rect());
    std::vector<QRect> bands;
    // Starting at -2 keeps row 0 from looking like a continuation, which would reach for back() on
    // an empty list.
    int previousRow = -2;
    for (int y = searched.top(); y <= searched.bottom(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        int first = -1;
        int count = 0;
        int last = -1;
        for (int x = searched.left(); x <= searched.right(); ++x) {
            if (!shows(line[x], colour, tolerance)) continue;
            if (first < 0) first = x;
            last = x;
            ++count;
        }
        // The matching pixels need not touch: three at x 10, 50 and 60 pass a minimum of 3 and
        // give a row from 10 to 60.
        if (count < minimumWidth) continue;
        const QRect row(QPoint(first, y), QPoint(last, y));
        if (y == previousRow + 1) {
            bands.back() |= row;
        } else {
            bands.push_back(row);
        }
        previousRow = y;
    }
    return bands;
}

}  // namespace

std::optional<QRect> fillOf(const QImage& screen, QColor colour, int minimumWidth, QRect area, int tolerance) {
    QRect fill;
    // Separate bands merge, gaps included: rows 10 to 19 and 40 to 49 give 10 to 49, whose centre
    // may show another colour.
    for (const QRect& band : fillBandsOf(screen, colour, minimumWidth, area, tolerance)) fill |= band;
    if (fill.isEmpty()) return std::nullopt;
    return fill;
}

std::optional<QPoint> centreOfFill(const QImage& screen, QColor colour, int minimumWidth, QRect area, int tolerance) {
    const auto fill = fillOf(screen, colour, minimumWidth, area, tolerance);
    if (!fill) return std::nullopt;
    return fill->center();
}

std::optional<QPoint> connectButtonOf(const QImage& screen) {
    const auto bands = fillBandsOf(screen, kPrimary, 200, {}, kColourTolerance);
    if (bands.empty()) return std::nullopt;
    return bands.back().center();
}

double meanDifference(const QImage& screen, QRect area, const QImage& picture) {
    const QImage shown = screen.copy(area).convertToFormat(QImage::Format_RGB32);
    const QImage expected = picture.scaled(area.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                .convertToFormat(QImage::Format_RGB32);
    double total = 0;
    for (int y = 0; y < shown.height(); ++y) {
        for (int x = 0; x < shown.width(); ++x) {
            const QRgb a = shown.pixel(x, y);
            const QRgb b = expected.pixel(x, y);
            total += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
        }
    }
    // A picture off by 30 in red alone gives 10. A null screenshot gives 0/0, which no less-than
    // check accepts, so a poll goes on.
    return total / (3.0 * shown.width() * shown.height());
}

QRect fittedRect(QRect view, QSize picture) {
    // A 500x200 picture in a 1000x800 view becomes 1000x400, placed 200 below the view's top.
    const QSize fitted = picture.scaled(view.size(), Qt::KeepAspectRatio);
    return QRect(view.x() + (view.width() - fitted.width()) / 2, view.y() + (view.height() - fitted.height()) / 2,
                 fitted.width(), fitted.height());
}

}  // namespace lumaris::program::testing
