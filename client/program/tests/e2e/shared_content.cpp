/*
 * Makes reproducible noise, as pictures and as files, and the values to compare it by: pixels that
 * survive PNG's lossless round trip, and SHA-256 digests. The same seed and size give the same
 * content again.
 */
#include "shared_content.hpp"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>

#include <random>

namespace lumaris::program::testing {

QImage noisePicture(std::uint32_t seed, QSize size) {
    std::mt19937 random(seed);
    QImage picture(size, QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
        // The top byte stays 0xff, as Format_RGB32 expects; only the lower 24 bits are random.
        for (int x = 0; x < picture.width(); ++x) line[x] = 0xff000000U | (random() & 0xffffffU);
    }
    return picture;
}

QByteArray pngOf(const QImage& picture) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return png;
}

QImage pictureOf(const QByteArray& png) {
    return QImage::fromData(png, "PNG").convertToFormat(QImage::Format_RGB32);
}

QByteArray writeNoiseFile(const QString& path, qint64 size, std::uint32_t seed) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return {};
    std::mt19937 random(seed);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 written = 0; written < size; written += block.size()) {
        // The last block shrinks to what is left: 2.5 MiB goes out as 1 MiB, 1 MiB and 0.5 MiB.
        // The loop then adds the shrunken size, so `written` ends exactly at `size`.
        block.resize(static_cast<qsizetype>(std::min<qint64>(block.size(), size - written)));
        for (char& byte : block) byte = static_cast<char>(random());
        hash.addData(block);
        if (file.write(block) != block.size()) return {};
    }
    return hash.result();
}

QByteArray sha256Of(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Reads the device through to its end, so the caller needn't load the file whole.
    if (!hash.addData(&file)) return {};
    return hash.result();
}

}  // namespace lumaris::program::testing
