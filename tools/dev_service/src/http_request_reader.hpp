#pragma once

#include "http_message.hpp"

namespace lumaris::dev_service {

// Reads one HTTP/1.1 request from bytes as they arrive, with an optional Content-Length body (no
// chunked bodies). The end of the head is looked for only in the new bytes and the head is parsed
// once, so a request that trickles in costs no more than one that arrives whole; a head over
// kMaxHeaderBytes or a declared body over kMaxBodyBytes is refused before the rest arrives.
class HttpRequestReader {
public:
    ParseStatus feed(QByteArrayView bytes);

    // Once Complete: the request, and the bytes that followed it.
    const HttpRequest& request() const { return request_; }
    QByteArray takeRemainder() { return std::exchange(remainder_, {}); }

private:
    ParseStatus readHead(qsizetype searchFrom);

    ParseStatus status_ = ParseStatus::Incomplete;
    QByteArray buffer_;
    qsizetype bodyStart_ = -1;  // known once the head is read
    qsizetype bodyLength_ = 0;
    HttpRequest request_;
    QByteArray remainder_;
};

}  // namespace lumaris::dev_service
