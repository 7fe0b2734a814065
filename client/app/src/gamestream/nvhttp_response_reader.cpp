/*
 * Parses an HTTP/1.x response piece by piece as its bytes come in. Bytes gather in buffer_ until
 * the blank line that ends the head; the head is then parsed in one go, and the bytes behind it
 * become the start of body_. A Content-Length ends the body by itself, while without one finish()
 * has to complete it. Done, Malformed and TooLarge are final: later calls leave them unchanged.
 */
#include "gamestream/nvhttp_response_reader.hpp"

#include <QList>

namespace lumaris::app {
namespace {

bool isDigits(const QByteArray& text) {
    if (text.isEmpty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// "HTTP/1.x NNN[ reason]": the status, or nothing.
std::optional<int> statusOf(const QByteArray& line) {
    // The shortest line taken has 12 bytes: in "HTTP/1.1 200" the space is at index 8 and the code
    // at 9 to 11. A 13th byte must be a space, so "HTTP/1.1 2000" is refused.
    if (!line.startsWith("HTTP/1.") || line.size() < 12 || line[8] != ' ') return std::nullopt;
    const QByteArray code = line.mid(9, 3);
    if (!isDigits(code) || (line.size() > 12 && line[12] != ' ')) return std::nullopt;
    return code.toInt();
}

}  // namespace

NvHttpResponseReader::Phase NvHttpResponseReader::feed(const QByteArray& bytes) {
    if (phase_ != Phase::Head && phase_ != Phase::Body) return phase_;
    if (phase_ == Phase::Head) {
        buffer_ += bytes;
        phase_ = readHead();
        if (phase_ != Phase::Body) return phase_;
        body_ = std::exchange(buffer_, {});
    } else {
        body_ += bytes;
    }
    phase_ = readBody();
    return phase_;
}

NvHttpResponseReader::Phase NvHttpResponseReader::finish() {
    // With a known length, readBody() has already reached Done if enough bytes came, so Body here
    // means the reply was cut off.
    if (phase_ == Phase::Head || (phase_ == Phase::Body && contentLength_)) phase_ = Phase::Malformed;
    if (phase_ == Phase::Body) phase_ = Phase::Done;
    return phase_;
}

NvHttpResponseReader::Phase NvHttpResponseReader::readHead() {
    const qsizetype end = buffer_.indexOf("\r\n\r\n");
    if (end < 0) return buffer_.size() > limit_ ? Phase::TooLarge : Phase::Head;
    QList<QByteArray> lines = buffer_.left(end).split('\n');
    for (QByteArray& line : lines) {
        if (line.endsWith('\r')) line.chop(1);
    }
    const auto status = statusOf(lines.first());
    if (!status) return Phase::Malformed;
    status_ = *status;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) return Phase::Malformed;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "transfer-encoding") return Phase::Malformed;
        if (name != "content-length") continue;
        // Twelve digits stay far below the 64-bit limit, so toLongLong() cannot overflow; a sign
        // or an empty value fails isDigits().
        if (!isDigits(value) || value.size() > 12) return Phase::Malformed;
        const qsizetype length = value.toLongLong();
        if (contentLength_ && *contentLength_ != length) return Phase::Malformed;
        contentLength_ = length;
    }
    if (contentLength_.value_or(0) > limit_) return Phase::TooLarge;
    buffer_.remove(0, end + 4);
    return Phase::Body;
}

NvHttpResponseReader::Phase NvHttpResponseReader::readBody() {
    if (!contentLength_) return body_.size() > limit_ ? Phase::TooLarge : Phase::Body;
    if (body_.size() < *contentLength_) return Phase::Body;
    body_.truncate(*contentLength_);
    return Phase::Done;
}

}  // namespace lumaris::app
