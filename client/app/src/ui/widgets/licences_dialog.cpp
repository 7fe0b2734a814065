#include "ui/widgets/licences_dialog.hpp"

#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/widgets/filled_button.hpp"
#include "ui/widgets/layout_helpers.hpp"

namespace lumaris::app {
namespace {

// The list scrolls; its least height leaves room for the wrapped texts around it, which a
// window's least size does not count, when the dialog opens on a screen 800 pixels high.
constexpr int kListHeight = 200;

}  // namespace

const QList<OpenSourceLibrary>& openSourceLibraries() {
    static const QList<OpenSourceLibrary> libraries{
        {QStringLiteral("Qt 6"), QStringLiteral("Windows, screens, networking and the signaling socket"),
         QStringLiteral("LGPL-3.0-only")},
        {QStringLiteral("QCoro"), QStringLiteral("Coroutines on Qt"), QStringLiteral("MIT")},
        {QStringLiteral("GStreamer"), QStringLiteral("The WebRTC engine (webrtcbin) and its media elements"),
         QStringLiteral("LGPL-2.1-or-later")},
        {QStringLiteral("GLib"), QStringLiteral("GStreamer's object system and main loop"),
         QStringLiteral("LGPL-2.1-or-later")},
        {QStringLiteral("libnice"), QStringLiteral("ICE connectivity for WebRTC"),
         QStringLiteral("LGPL-2.1-only or MPL-1.1")},
        {QStringLiteral("FFmpeg (libavcodec, libavutil, libswscale)"),
         QStringLiteral("Video encoding, decoding and conversion"), QStringLiteral("GPL-2.0-or-later")},
        {QStringLiteral("x264"), QStringLiteral("H.264 encoding"), QStringLiteral("GPL-2.0-or-later")},
        {QStringLiteral("x265"), QStringLiteral("H.265 encoding"), QStringLiteral("GPL-2.0-or-later")},
        {QStringLiteral("Opus"), QStringLiteral("Audio encoding and decoding"), QStringLiteral("BSD-3-Clause")},
        {QStringLiteral("OpenSSL 3"), QStringLiteral("TLS, AES-GCM, SHA-256 and random numbers"),
         QStringLiteral("Apache-2.0")},
        {QStringLiteral("ISA-L"), QStringLiteral("Reed-Solomon parity of GameStream video"),
         QStringLiteral("BSD-3-Clause")},
        {QStringLiteral("Boost (Asio, Beast)"), QStringLiteral("The GameStream host's networking"),
         QStringLiteral("BSL-1.0")},
        {QStringLiteral("spdlog"), QStringLiteral("The native library's log"), QStringLiteral("MIT")},
        {QStringLiteral("{fmt}"), QStringLiteral("Text formatting for the log"), QStringLiteral("MIT")},
        {QStringLiteral("JSON for Modern C++ (nlohmann-json)"), QStringLiteral("JSON messages"), QStringLiteral("MIT")},
        {QStringLiteral("SDL2"), QStringLiteral("Gamepads"), QStringLiteral("Zlib")},
        {QStringLiteral("PulseAudio (libpulse)"), QStringLiteral("Sound playback and capture"),
         QStringLiteral("LGPL-2.1-or-later")},
        {QStringLiteral("XCB (libxcb)"), QStringLiteral("Screen capture and input on X11"), QStringLiteral("MIT")},
    };
    return libraries;
}

LicencesDialog::LicencesDialog(QWidget* parent) : AppDialog(QStringLiteral("Open Source Licenses"), parent) {
    addText(QStringLiteral("Lumaris Remote is built with these open source libraries:"));
    auto* list = new QWidget;
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 8, 0);
    rows->setSpacing(12);
    for (const OpenSourceLibrary& library : openSourceLibraries()) {
        auto* row = new QVBoxLayout;
        row->setSpacing(2);
        row->addWidget(roleLabel(library.name, QStringLiteral("strong")));
        row->addWidget(roleLabel(library.use + QStringLiteral(" · ") + library.licence, QStringLiteral("muted")));
        rows->addLayout(row);
    }
    rows->addStretch();
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(list);
    scroll->setMinimumHeight(kListHeight);
    content()->addWidget(scroll);
    content()->addWidget(roleLabel(
        QStringLiteral("Each library's full licence comes with its package, in /usr/share/doc/<package>/copyright."),
        QStringLiteral("muted")));
    addFilledAction(QStringLiteral("Close"), Accepted)->setDefault(true);
}

}  // namespace lumaris::app
