/*
 * Compares the UTF-8 bytes with OpenSSL's constant-time CRYPTO_memcmp, after the sizes, since it
 * reads the same count from both buffers.
 */
#include "secret_compare.hpp"

#include <openssl/crypto.h>

namespace lumaris::dev_service {

bool sameSecret(const QString& a, const QString& b) {
    const QByteArray left = a.toUtf8();
    const QByteArray right = b.toUtf8();
    return left.size() == right.size() && CRYPTO_memcmp(left.constData(), right.constData(), left.size()) == 0;
}

}  // namespace lumaris::dev_service
