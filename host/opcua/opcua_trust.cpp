/*
 * Wraps the library's certificate check in one that follows the folders. use_trust_folders hangs a
 * folder_trust on the plugin's context, and the callbacks fetch it from there. Checking a
 * certificate first rebuilds the inner check from the files, and a URI check then works with the
 * lists loaded last. The context belongs to the plugin, whose clear callback frees it.
 */
#include "opcua_trust.h"

#include <fmt/format.h>
#include <mbedtls/sha1.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host_error.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t most_rejected = 100;

struct folder_trust {
  opcua_paths paths;
  UA_CertificateVerification checks;  // the library's, made from the folders' files
};

// Reads whole files as raw bytes. A folder that cannot be opened gives an empty list, and entries
// that are not regular files are skipped.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code error;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, error)) {
    if (!e.is_regular_file(error)) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// The views borrow the strings' bytes, so `files` must outlive them unchanged.
std::vector<UA_ByteString> views(std::vector<std::string>& files) {
  std::vector<UA_ByteString> out;
  out.reserve(files.size());
  for (std::string& f : files) out.push_back({f.size(), reinterpret_cast<UA_Byte*>(f.data())});
  return out;
}

UA_StatusCode reload(folder_trust& t) {
  std::vector<std::string> trusted = files_in(t.paths.trusted), issuers = files_in(t.paths.issuers),
                           revoked = files_in(t.paths.revoked);
  std::vector<UA_ByteString> tv = views(trusted), iv = views(issuers), rv = views(revoked);
  // The old lists are freed before the struct holding them is overwritten. On the first call there
  // are none and clear is null.
  if (t.checks.clear) t.checks.clear(&t.checks);
  t.checks = UA_CertificateVerification{};
  return UA_CertificateVerification_Trustlist(&t.checks, tv.data(), tv.size(), iv.data(), iv.size(), rv.data(),
                                              rv.size());
}

void keep_rejected(const folder_trust& t, const UA_ByteString& certificate) {
  std::error_code error;
  auto kept = fs::directory_iterator(t.paths.rejected, error);
  // With 100 entries there, nothing more is written, not even a certificate kept before.
  if (error || static_cast<size_t>(std::distance(kept, fs::directory_iterator())) >= most_rejected) return;
  unsigned char digest[20];
  mbedtls_sha1_ret(certificate.data, certificate.length, digest);
  std::string name;
  // The 20 digest bytes give 40 hex digits, and the same certificate refused again lands in the
  // same file.
  for (unsigned char c : digest) name += fmt::format("{:02X}", c);
  std::ofstream(fs::path(t.paths.rejected) / (name + ".der"), std::ios::binary)
      .write(reinterpret_cast<const char*>(certificate.data), static_cast<std::streamsize>(certificate.length));
}

folder_trust& trust_of(const UA_CertificateVerification* cv) { return *static_cast<folder_trust*>(cv->context); }

UA_StatusCode verify(const UA_CertificateVerification* cv, const UA_ByteString* certificate) {
  folder_trust& t = trust_of(cv);
  UA_StatusCode status = reload(t);
  if (status == UA_STATUSCODE_GOOD) status = t.checks.verifyCertificate(&t.checks, certificate);
  // A failed reload also ends here: the client is refused without its certificate having been
  // examined.
  if (status != UA_STATUSCODE_GOOD) keep_rejected(t, *certificate);
  return status;
}

UA_StatusCode verify_uri(const UA_CertificateVerification* cv, const UA_ByteString* certificate, const UA_String* uri) {
  folder_trust& t = trust_of(cv);
  return t.checks.verifyApplicationURI(&t.checks, certificate, uri);
}

void clear(UA_CertificateVerification* cv) {
  folder_trust* t = &trust_of(cv);
  if (t->checks.clear) t->checks.clear(&t->checks);
  delete t;
  *cv = UA_CertificateVerification{};
}

}  // namespace

void use_trust_folders(UA_CertificateVerification& cv, const opcua_paths& paths) {
  std::error_code error;
  for (const std::string& dir : {paths.trusted, paths.rejected, paths.issuers, paths.revoked}) {
    fs::create_directories(dir, error);
    if (error) throw host_error(fmt::format("opcua: cannot make {}: {}", dir, error.message()));
  }
  auto* t = new folder_trust{paths, {}};
  // Loading once now turns unusable files into an error at start. Until `cv` takes it over, `t`
  // must be deleted by hand.
  if (reload(*t) != UA_STATUSCODE_GOOD) {
    delete t;
    throw host_error(
        fmt::format("opcua: cannot read the certificates in {}", fs::path(paths.trusted).parent_path().string()));
  }
  // Resetting the struct would lose the logger, so it is saved and put back at the end.
  const UA_Logger* logging = cv.logging;
  if (cv.clear) cv.clear(&cv);
  cv = UA_CertificateVerification{};
  cv.context = t;
  cv.verifyCertificate = verify;
  cv.verifyApplicationURI = verify_uri;
  cv.getExpirationDate = t->checks.getExpirationDate;
  cv.getSubjectName = t->checks.getSubjectName;
  cv.clear = clear;
  cv.logging = logging;
}
