// OpenSSL frees its global state from an atexit handler, and threads of the libraries the tests
// load (GStreamer's DTLS streaming threads) may end after it: such a thread's random generators
// are then never freed, and LeakSanitizer, which checks after every atexit handler, reports them
// now and then. Test programs keep OpenSSL's state until the process is gone.
#include <openssl/crypto.h>

namespace {

const bool opensslStateKept = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace
