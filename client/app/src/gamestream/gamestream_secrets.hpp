#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace lumaris::app {

// Overwrites `bytes` in a way the compiler cannot drop.
void wipeBytes(std::span<std::byte> bytes);
// Overwrite the contents where this object owns them alone (a shared buffer is left to its owners).
void wipeText(QString& text);
void wipeByteArray(QByteArray& bytes);
// Constant-time equality of two byte ranges of one length.
bool secretBytesEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Key material of a fixed size: every copy is its own, zeroed when it is dropped, compared in
// constant time.
template <std::size_t N>
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::span<const std::uint8_t, N> bytes) {
        std::copy(bytes.begin(), bytes.end(), bytes_.begin());
    }
    SecretBytes(const SecretBytes&) = default;
    SecretBytes& operator=(const SecretBytes&) = default;
    ~SecretBytes() { wipeBytes(std::as_writable_bytes(std::span(bytes_))); }

    std::span<const std::uint8_t, N> span() const { return bytes_; }

    bool operator==(const SecretBytes& other) const { return secretBytesEqual(bytes_, other.bytes_); }

private:
    std::array<std::uint8_t, N> bytes_{};
};

// A secret text (a launch token): its own copy of the characters, zeroed when it is dropped.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(const QString& text) : utf8_(text.toStdString()) {}
    SecretText(const SecretText&) = default;
    SecretText& operator=(const SecretText& other);
    ~SecretText() { wipe(); }

    bool isEmpty() const { return utf8_.empty(); }
    // A transient copy for the request that carries it.
    QString toQString() const { return QString::fromStdString(utf8_); }

private:
    void wipe() { wipeBytes(std::as_writable_bytes(std::span(utf8_.data(), utf8_.size()))); }

    std::string utf8_;
};

}  // namespace lumaris::app
