#pragma once

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QRect>

#include <optional>

namespace lumaris::program::testing {

// How far each channel of a pixel may lie from a colour that it still shows: what a screen's own
// drawing keeps; a picture that went through a video codec needs more.
constexpr int kColourTolerance = 8;

// The theme's primary colour, as the screens draw filled buttons ("Connect") and links.
inline const QColor kPrimary(79, 82, 196);

// Whether `pixel` shows `colour`: each channel within `tolerance` of it.
bool shows(QRgb pixel, QColor colour, int tolerance = kColourTolerance);

// What `area` of the screen shows in `colour`: the bounds of the rows with at least `minimumWidth`
// pixels of it.
std::optional<QRect> fillOf(const QImage& screen, QColor colour, int minimumWidth, QRect area = {},
                            int tolerance = kColourTolerance);

// The centre of that fill: where a person sees a filled button, or a link, of that colour.
std::optional<QPoint> centreOfFill(const QImage& screen, QColor colour, int minimumWidth, QRect area = {},
                                   int tolerance = kColourTolerance);

// Where the home screen's "Connect" is, once it shows: the lowest fill of the primary colour, as
// the device list's selected row above it shares that colour while the list has the focus.
std::optional<QPoint> connectButtonOf(const QImage& screen);

// The mean difference per channel (0..255) between `picture` scaled into `area` of `screen` and
// that area: small when `screen` shows `picture` there.
double meanDifference(const QImage& screen, QRect area, const QImage& picture);

// Where `picture` appears when fitted, aspect kept, and centred in `view`.
QRect fittedRect(QRect view, QSize picture);

}  // namespace lumaris::program::testing
