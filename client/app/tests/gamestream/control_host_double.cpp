/*
 * Plays the host's side of the control and media ports over real loopback sockets. A control
 * datagram is a plaintext followed by a 16-byte tag; take() splits and checks it, and send()
 * appends a tag made with the same derived key. Tests read the sequence from what arrived and pass
 * it to acknowledge(), which answers through send(). Media ports carry raw bytes without a tag.
 */
#include "control_host_double.hpp"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QNetworkDatagram>
#include <QtEndian>

#include <gtest/gtest.h>

namespace lumaris::app::testing {
namespace {

QByteArray bytesOf(const GameStreamKey& key) {
    return QByteArray(reinterpret_cast<const char*>(key.span().data()), 16);
}

}  // namespace

// The sequence fills bytes 1 to 4 after the type, so the plaintext must have at least 5 bytes.
std::uint32_t ControlHostDouble::Datagram::sequence() const {
    return qFromLittleEndian<std::uint32_t>(plaintext.constData() + 1);
}

ControlHostDouble::ControlHostDouble(const GameStreamSessionKeys& keys, QHostAddress address)
    : macKey_(macKey(keys)), address_(std::move(address)) {
    // Port 0 lets the system pick a free port, which port() then reports.
    EXPECT_TRUE(socket_.bind(address_, 0)) << socket_.errorString().toStdString();
}

QByteArray ControlHostDouble::macKey(const GameStreamSessionKeys& keys) {
    return QCryptographicHash::hash(
        QByteArrayLiteral("lumaris-gs-control-mac") + bytesOf(keys.sessionKey) + bytesOf(keys.iv),
        QCryptographicHash::Sha256);
}

QByteArray ControlHostDouble::tag(const QByteArray& macKey, const QByteArray& plaintext) {
    return QMessageAuthenticationCode::hash(plaintext, macKey, QCryptographicHash::Sha256).left(16);
}

QList<ControlHostDouble::Datagram> ControlHostDouble::take() {
    QList<Datagram> arrived;
    while (socket_.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket_.receiveDatagram();
        const QByteArray bytes = datagram.data();
        // A datagram of 16 bytes or fewer has no room for a plaintext. It is still listed, with an
        // empty plaintext and as not authentic, so tests can see that it arrived.
        const QByteArray plaintext = bytes.size() > 16 ? bytes.chopped(16) : QByteArray();
        arrived.append({plaintext, !plaintext.isEmpty() && tag(macKey_, plaintext) == bytes.right(16),
                        static_cast<quint16>(datagram.senderPort())});
    }
    return arrived;
}

void ControlHostDouble::send(const QByteArray& plaintext, quint16 toPort, bool authentic) {
    QByteArray datagram = plaintext + tag(macKey_, plaintext);
    // The last byte belongs to the tag, so the plaintext stays intact and only the check fails.
    if (!authentic) datagram[datagram.size() - 1] = static_cast<char>(datagram.back() ^ 0x01);
    ASSERT_EQ(socket_.writeDatagram(datagram, QHostAddress::LocalHost, toPort), datagram.size());
}

void ControlHostDouble::acknowledge(std::uint32_t sequence, quint16 toPort, bool authentic) {
    send(controlPlaintext(0x10, sequence), toPort, authentic);
}

QByteArray controlPlaintext(std::uint8_t type, std::uint32_t sequence, const QByteArray& payload) {
    // The header is left uninitialized because the type and the 4-byte sequence overwrite all 5
    // bytes.
    QByteArray plaintext(5, Qt::Uninitialized);
    plaintext[0] = static_cast<char>(type);
    qToLittleEndian(sequence, plaintext.data() + 1);
    return plaintext + payload;
}

MediaPortDouble::MediaPortDouble(QHostAddress address) {
    EXPECT_TRUE(socket_.bind(address, 0)) << socket_.errorString().toStdString();
}

void MediaPortDouble::send(const QByteArray& datagram, quint16 port) {
    EXPECT_EQ(socket_.writeDatagram(datagram, QHostAddress::LocalHost, port), datagram.size());
}

QList<QByteArray> MediaPortDouble::take() {
    QList<QByteArray> arrived;
    while (socket_.hasPendingDatagrams()) arrived.append(socket_.receiveDatagram().data());
    return arrived;
}

}  // namespace lumaris::app::testing
