#pragma once

#include <QHostAddress>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include <expected>

namespace lumaris::dev_service {

// A TLS identity made when the double starts, so that no key lives in the repository: a P-256 key
// and a certificate for the address it listens on, 127.0.0.1 and localhost, valid for a day.
struct TlsIdentity {
    QSslCertificate certificate;
    QSslKey key;
};

std::expected<TlsIdentity, QString> makeSelfSignedIdentity(
    const QHostAddress& address = QHostAddress(QHostAddress::LocalHost));

}  // namespace lumaris::dev_service
