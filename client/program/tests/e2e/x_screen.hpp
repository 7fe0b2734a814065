#pragma once

#include <xcb/xcb.h>

#include <QImage>
#include <QRect>
#include <QString>

#include <memory>

namespace lumaris::program::testing {

// An X display's screen read straight from its server over a connection kept open: a picture in a
// few milliseconds, where a screenshot tool started for each one takes hundreds on a busy machine.
// For the checks that time what the screen shows.
class XScreen {
public:
    explicit XScreen(const QString& display);

    // The part `area` of the screen (the whole screen when it is empty) as the server shows it
    // now; null when the server does not answer.
    QImage grab(QRect area = {});

private:
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection_;
};

}  // namespace lumaris::program::testing
