/*
 * Runs xclip child processes to put content on a display's clipboard and read it back. A copy
 * leaves one process in owner_ to serve the content, while a paste starts a short-lived one and
 * collects its output. Copying succeeds only once a paste returns the same bytes.
 */
#include "x_clipboard.hpp"

#include "await_task.hpp"
#include "x_tool.hpp"

namespace lumaris::program::testing {

namespace {

constexpr int kXclipLimitMs = 10000;
// The targets under which X programs exchange UTF-8 text and PNG images.
const QString kTextTarget = QStringLiteral("UTF8_STRING");
const QString kImageTarget = QStringLiteral("image/png");

std::unique_ptr<QProcess> xclip(const QString& display, const QStringList& arguments) {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environmentOnDisplay(display));
    process->start(QStringLiteral("xclip"), QStringList{"-selection", "clipboard"} + arguments);
    return process;
}

}  // namespace

XClipboard::~XClipboard() {
    release();
}

void XClipboard::release() {
    if (!owner_) return;
    if (owner_->state() != QProcess::NotRunning) {
        owner_->kill();
        // A QProcess destroyed while still running warns and blocks, so its end is awaited first.
        owner_->waitForFinished(kXclipLimitMs);
    }
    owner_.reset();
}

bool XClipboard::copyText(const QString& text) {
    return copy(text.toUtf8(), kTextTarget);
}

bool XClipboard::copyImage(const QByteArray& png) {
    return copy(png, kImageTarget);
}

std::optional<QString> XClipboard::pastedText() const {
    const auto text = paste(kTextTarget);
    if (!text) return std::nullopt;
    return QString::fromUtf8(*text);
}

std::optional<QByteArray> XClipboard::pastedImage() const {
    return paste(kImageTarget);
}

bool XClipboard::copy(const QByteArray& content, const QString& target) {
    // With the previous owner gone, copying the same bytes twice cannot match what it was still
    // serving.
    release();
    // In the foreground, so that it ends with this object; it leaves by itself once another
    // program owns the selection.
    owner_ = xclip(display_, {"-quiet", "-in", "-target", target});
    if (!owner_->waitForStarted(kXclipLimitMs)) return false;
    owner_->write(content);
    // xclip reads to the end of its input before it takes the selection.
    owner_->closeWriteChannel();
    // A failed paste is nullopt, unequal even to empty content, so it leads to another try.
    return app::testing::waitUntil([&] { return paste(target) == content; }, std::chrono::seconds(10));
}

std::optional<QByteArray> XClipboard::paste(const QString& target) const {
    const auto reader = xclip(display_, {"-out", "-target", target});
    // A failed start, a timeout, a crash or a non-zero exit gives nullopt; exit 0 without output
    // gives an empty array.
    if (!reader->waitForFinished(kXclipLimitMs) || reader->exitStatus() != QProcess::NormalExit ||
        reader->exitCode() != 0) {
        return std::nullopt;
    }
    return reader->readAllStandardOutput();
}

}  // namespace lumaris::program::testing
