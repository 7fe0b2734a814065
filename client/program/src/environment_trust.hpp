#pragma once

#include <QString>

namespace lumaris::program {

// Adds the certificates of the PEM bundle that SSL_CERT_FILE names to the authorities every TLS
// connection of the process trusts, as OpenSSL's own programs honour that variable (Qt reads only
// the system's directories). The number of certificates added; nothing when the variable is unset.
int trustCertificatesFromEnvironment();

}  // namespace lumaris::program
