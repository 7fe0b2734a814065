#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace lumaris::app {

// One library that the program or its native library links, compiles in or loads.
struct OpenSourceLibrary {
    QString name;
    // What it does here; empty for a library that only another one on the list needs.
    QString use;
    // As the Debian copyright file of its package names it.
    QString licence;
    // The Debian packages it comes in; /usr/share/doc/<package>/copyright holds the full terms.
    QStringList packages;
};

// What the program and liblumaris_native link, directly or through another library, what they
// compile in from headers, what GStreamer loads at run time for their WebRTC sessions (the plugins
// of the elements they and webrtcbin create, those the sound output may pick, and the libraries
// these link), and what Qt's X11 platform plugin loads for a window; those used directly first.
const QList<OpenSourceLibrary>& openSourceLibraries();

}  // namespace lumaris::app
