/*
 * Makes the web view's self-signed certificate with OpenSSL and turns certificates into comparable
 * fingerprint text. self_signed_certificate reuses a pair already in the state folder; otherwise
 * make_certificate builds key and certificate as PEM text in memory, and only a complete result is
 * written. The fingerprint functions produce one form, upper-case pairs joined by colons, so a
 * user's fingerprint can be compared as a plain string once normal_fingerprint has run.
 */
#include "tls_certificate.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <filesystem>
#include <memory>

#include "host_error.h"
#include "http_tokens.h"

namespace {

constexpr const char* cert_name = "https-cert.pem";
constexpr const char* key_name = "https-key.pem";
constexpr long valid_seconds = 10L * 365 * 24 * 3600;

// The deleter is part of the type, so each early return in make_certificate frees what was
// allocated up to then.
template <class T, void (*free_fn)(T*)>
using owned = std::unique_ptr<T, decltype([](T* p) { free_fn(p); })>;
using key_ptr = owned<EVP_PKEY, EVP_PKEY_free>;
using cert_ptr = owned<X509, X509_free>;
using bio_ptr = owned<BIO, BIO_free_all>;

// The data pointer belongs to the BIO, so the text is copied out while the BIO is alive.
std::string pem_text(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(length));
}

bool names_one_host(const std::string& address) { return address != "0.0.0.0" && address != "::"; }

std::string alt_names(const std::string& address) {
  std::string names = "DNS:localhost,IP:127.0.0.1,IP:::1";
  if (names_one_host(address) && address != "127.0.0.1" && address != "::1") names += ",IP:" + address;
  return names;
}

bool make_certificate(const std::string& address, std::string& cert_pem, std::string& key_pem) {
  key_ptr key(EVP_EC_gen("P-256"));
  cert_ptr cert(X509_new());
  if (!key || !cert) return false;
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial within 16 bytes, as DER would otherwise add a zero byte
  // to keep it positive.
  serial[0] &= 0x7f;
  owned<BIGNUM, BN_free> serial_number(BN_bin2bn(serial, sizeof serial, nullptr));
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  BN_to_ASN1_INTEGER(serial_number.get(), X509_get_serialNumber(cert.get()));
  // Starting an hour in the past lets clients with a slightly slow clock accept a new certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), valid_seconds);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("plc-host"), -1, -1, 0);
  // Issuer equal to subject marks it self-signed. The name is copied, so it must be filled in
  // before this call.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
  owned<X509_EXTENSION, X509_EXTENSION_free> san(
      X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, alt_names(address).c_str()));
  // Signing comes last because the signature covers the fields and the extension set before it.
  if (!san || !X509_add_ext(cert.get(), san.get(), -1) || !X509_sign(cert.get(), key.get(), EVP_sha256())) return false;
  bio_ptr cert_bio(BIO_new(BIO_s_mem())), key_bio(BIO_new(BIO_s_mem()));
  // Without a cipher the key is written unencrypted, so loading it needs no passphrase; file
  // permissions are what protect it.
  if (!PEM_write_bio_X509(cert_bio.get(), cert.get()) ||
      !PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
    return false;
  cert_pem = pem_text(cert_bio.get());
  key_pem = pem_text(key_bio.get());
  return true;
}

}  // namespace

tls_files self_signed_certificate(const std::string& state_dir, const std::string& address) {
  namespace fs = std::filesystem;
  tls_files files{(fs::path(state_dir) / cert_name).string(), (fs::path(state_dir) / key_name).string()};
  // Both files must exist, else both are made anew, since a key fits only its own certificate.
  // `address` matters only when the pair is made.
  if (fs::exists(files.cert) && fs::exists(files.key)) return files;
  std::error_code ignored;
  fs::create_directories(state_dir, ignored);
  std::string cert_pem, key_pem;
  if (!make_certificate(address, cert_pem, key_pem))
    throw host_error(fmt::format("{}: cannot make a certificate", files.cert));
  write_private_file(files.key, key_pem);
  write_private_file(files.cert, cert_pem);
  // write_private_file left the certificate owner-only; it is public, so read rights are added for
  // others. The key stays private.
  fs::permissions(files.cert, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  return files;
}

std::string certificate_fingerprint(const std::string& cert_file) {
  bio_ptr file(BIO_new_file(cert_file.c_str(), "r"));
  // An unopenable file and unreadable PEM both leave cert null, so they end in the same error
  // below.
  cert_ptr cert(file ? PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr) : nullptr);
  std::string text = cert ? x509_fingerprint(cert.get()) : "";
  if (text.empty()) throw host_error(fmt::format("{}: cannot read the certificate", cert_file));
  return text;
}

std::string x509_fingerprint(const x509_st* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  std::string text;
  if (X509_digest(cert, EVP_sha256(), digest, &length))
    for (unsigned int i = 0; i < length; ++i) text += fmt::format("{}{:02X}", i ? ":" : "", digest[i]);
  return text;
}

std::string normal_fingerprint(const std::string& text) {
  std::string hex;
  for (char c : text)
    if (c != ':') hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string out;
  // Pairs are cut from the digits alone, so "ab:cd", "ABCD" and "a:bcd" all give "AB:CD". Other
  // characters are kept, not refused.
  for (size_t i = 0; i < hex.size(); i += 2) out += (i ? ":" : "") + hex.substr(i, 2);
  return out;
}
