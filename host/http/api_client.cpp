#include "api_client.h"

#include <fmt/format.h>
#include <httplib.h>
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

#include <algorithm>
#include <cctype>

#include "host_error.h"
#include "tls_certificate.h"

namespace {

using json = nlohmann::json;

struct pinned_certificate {
  std::string fingerprint;  // normal form
  bool mismatch = false;
};

// The server's address, as httplib takes it: the URL without the one "/"
// the server prints after it. Any other path (or query) is refused, since
// the API's routes are fixed and httplib would take it for the host.
// Another scheme than http or https, or no host, is refused here too rather
// than as an unreachable server, and https in a build without TLS.
std::string server_address(const std::string& url) {
  size_t scheme = url.find("://");
  size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  size_t path = url.find_first_of("/?#", host);
  std::string scheme_name = scheme == std::string::npos ? "http" : url.substr(0, scheme);
  std::transform(scheme_name.begin(), scheme_name.end(), scheme_name.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if ((scheme_name != "http" && scheme_name != "https") || std::min(path, url.size()) == host)
    throw setting_error("api.url", url, "expected http://HOST:PORT or https://HOST:PORT");
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
  if (scheme_name == "https") throw host_error(no_https);
#endif
  if (path == std::string::npos) return url;
  if (path + 1 == url.size() && url[path] == '/') return url.substr(0, path);
  throw setting_error("api.url", url, "expected http(s)://HOST:PORT, without a path");
}

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
// The handshake's check of a pinned certificate: the server's own (depth
// 0) must have the fingerprint, whoever signed it; the pin sits in the
// context's app data.
int check_pin(int, X509_STORE_CTX* store) {
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* pin = static_cast<pinned_certificate*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  pin->mismatch = x509_fingerprint(X509_STORE_CTX_get_current_cert(store)) != pin->fingerprint;
  return pin->mismatch ? 0 : 1;
}
#endif

class httplib_api_client : public api_client {
 public:
  httplib_api_client(const std::string& url, [[maybe_unused]] const tls_trust& trust)
      : url_(url), client_(server_address(url)) {
    if (!client_.is_valid()) throw setting_error("api.url", url, "expected http(s)://HOST:PORT");
    client_.set_connection_timeout(std::chrono::seconds(5));
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    if (!trust.ca_file.empty()) client_.set_ca_cert_path(trust.ca_file.c_str());
    if (!trust.fingerprint.empty() && client_.ssl_context()) {
      pin_.fingerprint = normal_fingerprint(trust.fingerprint);
      client_.enable_server_certificate_verification(false);
      SSL_CTX_set_app_data(client_.ssl_context(), &pin_);
      SSL_CTX_set_verify(client_.ssl_context(), SSL_VERIFY_PEER, check_pin);
    }
#endif
  }

  void set_token(const std::string& token) override { client_.set_bearer_token_auth(token); }
  json get(const std::string& path, const std::map<std::string, std::string>& params) override {
    return answer(client_.Get(path, httplib::Params(params.begin(), params.end()), httplib::Headers{}));
  }
  json post(const std::string& path, const json& body) override {
    return answer(client_.Post(path, body.dump(), "application/json"));
  }

 private:
  json answer(const httplib::Result& result) {
    if (pin_.mismatch)
      throw host_error(fmt::format("{}: the server's certificate does not have the fingerprint given", url_));
    if (!result && result.error() == httplib::Error::SSLServerVerification)
      throw host_error(
          fmt::format("{}: the server's certificate is not trusted (give --fingerprint or --ca-file)", url_));
    if (!result) throw host_error(fmt::format("cannot reach {}: {}", url_, httplib::to_string(result.error())));
    json body = json::parse(result->body, nullptr, false);
    std::string message = body.is_object() && body.contains("error") ? body["error"].get<std::string>() : "";
    if (result->status == 401) throw host_error(fmt::format("{} refused the token", url_));
    if (result->status == 400) throw usage_error(message);
    if (result->status != 200)
      throw host_error(message.empty() ? fmt::format("{} answered {}", url_, result->status) : message);
    return body;
  }

  std::string url_;
  pinned_certificate pin_;
  httplib::Client client_;
};

}  // namespace

std::unique_ptr<api_client> connect_api(const std::string& url, const tls_trust& trust) {
  return std::make_unique<httplib_api_client>(url, trust);
}
