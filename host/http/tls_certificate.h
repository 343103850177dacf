// The web view's certificate: files the user names, or one made for this
// state folder on first start (self-signed, its key readable by the owner
// only), trusted by clients through its SHA-256 fingerprint. On OpenSSL; the
// Windows build has no TLS library, and its calls here throw no_https.
#pragma once

#include <string>

struct tls_files {
  std::string cert, key;  // PEM files; both empty: plain HTTP
  bool empty() const { return cert.empty(); }
};

// Whether this build has TLS: the HTTP library's own switch, on with
// OpenSSL on Linux.
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
inline constexpr bool https_available = true;
#else
inline constexpr bool https_available = false;
#endif
inline constexpr const char* no_https = "HTTPS is not available in the Windows build";

// The state folder's certificate, made when missing (valid for localhost,
// 127.0.0.1, ::1 and `address` if it names one host). Throws host_error.
tls_files self_signed_certificate(const std::string& state_dir, const std::string& address);
// SHA-256 of the certificate's DER encoding, as 64 hex digits in pairs
// joined by ':' (upper case). Throws host_error.
std::string certificate_fingerprint(const std::string& cert_file);
// The same of a certificate as OpenSSL holds it (an X509); empty when it
// cannot be computed.
struct x509_st;
std::string x509_fingerprint(const x509_st* cert);
// The same from a fingerprint as users write it: any case, ':' optional.
std::string normal_fingerprint(const std::string& text);
