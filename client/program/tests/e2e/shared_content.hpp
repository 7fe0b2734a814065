#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include <cstdint>

namespace lumaris::program::testing {

// A picture of noise that differs for every seed.
QImage noisePicture(std::uint32_t seed, QSize size);
QByteArray pngOf(const QImage& picture);
// The picture that `png` holds, in the format of the noise pictures; null when it holds none.
QImage pictureOf(const QByteArray& png);

// Writes `size` bytes of noise, different for every seed, to `path`; answers their SHA-256, or
// nothing when the file could not be written.
QByteArray writeNoiseFile(const QString& path, qint64 size, std::uint32_t seed);
// The SHA-256 of the file at `path`; empty when it cannot be read.
QByteArray sha256Of(const QString& path);

}  // namespace lumaris::program::testing
