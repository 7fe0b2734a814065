/*
 * Gathers the bytes of one request until its head and declared body are there. feed() appends to
 * buffer_, readHead() sets bodyStart_ and bodyLength_ once, and later calls only compare sizes.
 */
#include "http_request_reader.hpp"

namespace lumaris::dev_service {

ParseStatus HttpRequestReader::feed(QByteArrayView bytes) {
    // Any result but Incomplete is final: further bytes are ignored.
    if (status_ != ParseStatus::Incomplete) return status_;
    // The blank line may have begun in the bytes before.
    const qsizetype searchFrom = std::max<qsizetype>(0, buffer_.size() - 3);
    buffer_.append(bytes);
    if (bodyStart_ < 0) {
        status_ = readHead(searchFrom);
        // readHead() answers Incomplete both when the head is unfinished and when it was read
        // well; bodyStart_ tells the two apart.
        if (status_ != ParseStatus::Incomplete || bodyStart_ < 0) return status_;
    }
    if (buffer_.size() - bodyStart_ < bodyLength_) return status_;
    request_.body = buffer_.sliced(bodyStart_, bodyLength_);
    remainder_ = buffer_.sliced(bodyStart_ + bodyLength_);
    buffer_.clear();
    status_ = ParseStatus::Complete;
    return status_;
}

ParseStatus HttpRequestReader::readHead(qsizetype searchFrom) {
    const qsizetype headEnd = buffer_.indexOf("\r\n\r\n", searchFrom);
    // Checked without a blank line too, so an endless head cannot keep growing the buffer.
    if (headEnd < 0) return buffer_.size() > kMaxHeaderBytes ? ParseStatus::TooLarge : ParseStatus::Incomplete;
    if (headEnd > kMaxHeaderBytes) return ParseStatus::TooLarge;
    auto head = parseRequestHead(QByteArrayView(buffer_).first(headEnd));
    if (!head || !head->header("transfer-encoding").isEmpty()) return ParseStatus::Malformed;
    request_ = std::move(*head);
    if (const QByteArray declared = request_.header("content-length"); !declared.isEmpty()) {
        bool ok = false;
        bodyLength_ = declared.toLongLong(&ok);
        if (!ok || bodyLength_ < 0) return ParseStatus::Malformed;
        if (bodyLength_ > kMaxBodyBytes) return ParseStatus::TooLarge;
    }
    // Skips the four bytes of the blank line: a head ending at 100 puts the body at 104, and with
    // a length of 10 the request is complete at 114 bytes.
    bodyStart_ = headEnd + 4;
    return ParseStatus::Incomplete;
}

}  // namespace lumaris::dev_service
