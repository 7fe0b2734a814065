#include "self_signed_certificate.hpp"

#include <QSslSocket>

#include <gtest/gtest.h>

namespace lumaris::dev_service {
namespace {

// Clients check the name they dialled against the certificate: a double that listens on another
// address than loopback must name that address too.
TEST(SelfSignedCertificate, NamesTheAddressItServesBesideLoopback) {
    const struct {
        const char* address;
        QStringList names;
    } cases[] = {
        {"127.0.0.1", {"127.0.0.1"}},
        {"11.0.0.1", {"11.0.0.1", "127.0.0.1"}},
    };
    for (const auto& entry : cases) {
        const auto identity = makeSelfSignedIdentity(QHostAddress(QString::fromLatin1(entry.address)));
        ASSERT_TRUE(identity) << identity.error().toStdString();
        QStringList addresses = identity->certificate.subjectAlternativeNames().values(QSsl::IpAddressEntry);
        addresses.sort();
        EXPECT_EQ(addresses, entry.names) << entry.address;
        EXPECT_EQ(identity->certificate.subjectAlternativeNames().values(QSsl::DnsEntry), QStringList{"localhost"});
        EXPECT_EQ(identity->certificate.subjectInfo(QSslCertificate::CommonName), QStringList{entry.address});
    }
}

}  // namespace
}  // namespace lumaris::dev_service
