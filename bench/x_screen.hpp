#pragma once

#include <QImage>
#include <QRect>
#include <QRgb>

#include <memory>
#include <string>

#include "xcb_connection.hpp"

namespace lumaris::bench {

// A window of one colour above the other windows of an X display: a region of that screen whose
// picture changes the moment it is painted. Any one thread at a time.
class ColourPatch {
public:
    // Nothing when the display does not answer.
    static std::unique_ptr<ColourPatch> show(const std::string& display, QRect area, QRgb colour);
    ~ColourPatch();

    ColourPatch(const ColourPatch&) = delete;
    ColourPatch& operator=(const ColourPatch&) = delete;

    QRect area() const { return area_; }
    // Fills the patch with `colour`; true once the server has drawn it.
    bool paint(QRgb colour);

private:
    ColourPatch(std::shared_ptr<platform::XcbConnection> connection, QRect area);

    std::shared_ptr<platform::XcbConnection> connection_;
    xcb_window_t window_ = 0;
    QRect area_;
};

// A window above the other windows of an X display that shows the pictures put into it, as a video
// player's would. Any one thread at a time.
class PictureWindow {
public:
    // Nothing when the display does not answer.
    static std::unique_ptr<PictureWindow> show(const std::string& display, QRect area);
    ~PictureWindow();

    PictureWindow(const PictureWindow&) = delete;
    PictureWindow& operator=(const PictureWindow&) = delete;

    QRect area() const { return area_; }
    // Shows `picture`, of the window's size; true once the server has drawn it.
    bool put(const QImage& picture);

private:
    PictureWindow(std::shared_ptr<platform::XcbConnection> connection, QRect area);

    std::shared_ptr<platform::XcbConnection> connection_;
    xcb_window_t window_ = 0;
    xcb_gcontext_t context_ = 0;
    QRect area_;
};

// What an X display shows, read straight from its server: far quicker than a screenshot tool,
// so that a poll sees a change within a few milliseconds.
class ScreenReader {
public:
    // Nothing when the display does not answer.
    static std::unique_ptr<ScreenReader> open(const std::string& display);

    // A null image when the server did not answer in time.
    QImage read(QRect area) const;
    QImage read() const;

private:
    explicit ScreenReader(std::shared_ptr<platform::XcbConnection> connection) : connection_(std::move(connection)) {}

    std::shared_ptr<platform::XcbConnection> connection_;
};

}  // namespace lumaris::bench
