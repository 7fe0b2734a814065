#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QUdpSocket>

#include <cstdint>
#include <optional>

#include "gamestream/gamestream_session_keys.hpp"
#include "gamestream/gamestream_udp_target.hpp"

namespace lumaris::app::testing {

// One endpoint of a GameStream host's control port on loopback, written apart from the client's
// own code: it takes the viewer's datagrams as they arrive, checks their tags with a key of its
// own derivation, and answers only what the test tells it to. Reads never wait: on loopback a
// datagram has arrived once its send returned.
class ControlHostDouble {
public:
    struct Datagram {
        QByteArray plaintext;
        bool authentic = false;
        quint16 fromPort = 0;

        std::uint8_t type() const { return static_cast<std::uint8_t>(plaintext.at(0)); }
        std::uint32_t sequence() const;
    };

    explicit ControlHostDouble(const GameStreamSessionKeys& keys, QHostAddress address = QHostAddress::LocalHost);

    const QHostAddress& address() const { return address_; }
    quint16 port() const { return socket_.localPort(); }

    // What arrived since the last call, in order.
    QList<Datagram> take();
    // Answers from this endpoint; `authentic` false flips one bit of the tag.
    void send(const QByteArray& plaintext, quint16 toPort, bool authentic = true);
    void acknowledge(std::uint32_t sequence, quint16 toPort, bool authentic = true);

    // SHA-256 of the label, the session key and the IV; HMAC-SHA-256 cut to 16 bytes.
    static QByteArray macKey(const GameStreamSessionKeys& keys);
    static QByteArray tag(const QByteArray& macKey, const QByteArray& plaintext);

private:
    QByteArray macKey_;
    QHostAddress address_;
    QUdpSocket socket_;
};

// A control plaintext: the type, the sequence little-endian and the payload.
QByteArray controlPlaintext(std::uint8_t type, std::uint32_t sequence, const QByteArray& payload = {});

// A media port of the double host: it only collects what arrives.
class MediaPortDouble {
public:
    explicit MediaPortDouble(QHostAddress address = QHostAddress::LocalHost);
    quint16 port() const { return socket_.localPort(); }
    QList<QByteArray> take();
    // From this port to the viewer's `port` on loopback.
    void send(const QByteArray& datagram, quint16 port);

private:
    QUdpSocket socket_;
};

// One host address with its control, video and audio ports, each a double.
struct HostPortsDouble {
    explicit HostPortsDouble(const GameStreamSessionKeys& keys, const QString& address = QStringLiteral("127.0.0.1"))
        : control(keys, QHostAddress(address)), video(QHostAddress(address)), audio(QHostAddress(address)) {}

    GameStreamUdpTarget target() const {
        return {control.address().toString(), video.port(), audio.port(), control.port()};
    }

    ControlHostDouble control;
    MediaPortDouble video;
    MediaPortDouble audio;
};

}  // namespace lumaris::app::testing
