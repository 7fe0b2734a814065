#pragma once

#include <QByteArray>
#include <QString>

#include "core/clipboard_content.hpp"

namespace lumaris::app {

// One reading of the local clipboard with the hash that the change detector compares.
struct ClipboardSnapshot {
    ClipboardContent content;
    QString hash;

    static ClipboardSnapshot of(ClipboardContent content);
};

// "text:" + UTF-16 length + ":" + a string hash that is stable within the process.
QString clipboardTextHash(const QString& text);
// "image:" + byte length + ":" + the 32-bit FNV-1a hash of every byte, as an unsigned decimal.
QString clipboardImageHash(const QByteArray& png);

}  // namespace lumaris::app
