#pragma once

#include <QByteArray>

#include <optional>

namespace lumaris::app {

// Reads one HTTP/1.1 response as it arrives: the status line, the headers, then the body up to
// its Content-Length or, without one, up to the end of the connection. Chunked bodies are not
// taken (a GameStream host never sends them). The head and the body
// each stay within `limit` bytes.
class NvHttpResponseReader {
public:
    enum class Phase { Head, Body, Done, Malformed, TooLarge };

    explicit NvHttpResponseReader(qsizetype limit) : limit_(limit) {}

    // Takes the next bytes of the connection and answers the phase reached; bytes after a
    // complete response are ignored.
    Phase feed(const QByteArray& bytes);
    // The connection ended: a body without a length is complete; anything else unfinished is
    // malformed.
    Phase finish();

    Phase phase() const { return phase_; }
    int status() const { return status_; }
    // The body so far; complete once the phase is Done.
    const QByteArray& body() const { return body_; }

private:
    Phase readHead();
    Phase readBody();

    const qsizetype limit_;
    Phase phase_ = Phase::Head;
    QByteArray buffer_;
    int status_ = 0;
    std::optional<qsizetype> contentLength_;
    QByteArray body_;
};

}  // namespace lumaris::app
