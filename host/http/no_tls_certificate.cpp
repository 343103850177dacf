// The build without TLS (Windows: Debian has no OpenSSL for mingw-w64):
// whatever asks for a certificate learns that HTTPS is not available.
#include "host_error.h"
#include "tls_certificate.h"

tls_files self_signed_certificate(const std::string&, const std::string&) { throw host_error(no_https); }

std::string certificate_fingerprint(const std::string&) { throw host_error(no_https); }
