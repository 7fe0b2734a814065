#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

#include <memory>
#include <optional>

namespace lumaris::program::testing {

// The CLIPBOARD selection of one X display as another program on it meets it (xclip): what a
// person copies there and what a paste there reads back.
class XClipboard {
public:
    explicit XClipboard(QString display) : display_(std::move(display)) {}
    ~XClipboard();

    XClipboard(const XClipboard&) = delete;
    XClipboard& operator=(const XClipboard&) = delete;

    // Copies text, or a PNG image: a program of its own owns the selection until another takes
    // it. False when the display never offers it.
    bool copyText(const QString& text);
    bool copyImage(const QByteArray& png);
    // What a paste reads now; none when nothing on the display offers text, or a PNG image.
    std::optional<QString> pastedText() const;
    std::optional<QByteArray> pastedImage() const;

private:
    bool copy(const QByteArray& content, const QString& target);
    std::optional<QByteArray> paste(const QString& target) const;
    void release();

    QString display_;
    std::unique_ptr<QProcess> owner_;
};

}  // namespace lumaris::program::testing
