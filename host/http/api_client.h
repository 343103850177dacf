// A client of a running web view's API, for plc-host ctl: JSON in and out,
// the server's refusals thrown as host_error with its message (a usage
// error for its 400 answers).
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

class api_client {
 public:
  virtual ~api_client() = default;
  // The bearer token every request sends.
  virtual void set_token(const std::string& token) = 0;
  virtual nlohmann::json get(const std::string& path, const std::map<std::string, std::string>& params = {}) = 0;
  virtual nlohmann::json post(const std::string& path, const nlohmann::json& body) = 0;
};

// Whom an https:// server must prove to be: a certificate pinned by its
// SHA-256 fingerprint, or one a CA file vouches for (for the URL's host);
// neither: the system's CAs.
struct tls_trust {
  std::string fingerprint;  // as the server prints it; ':' and case optional
  std::string ca_file;
};

// A client of the server at `url`, http(s)://HOST:PORT (and the "/" the
// server prints after it); connects on the first request. Throws a usage
// error for another URL, host_error where this build has no web view.
std::unique_ptr<api_client> connect_api(const std::string& url, const tls_trust& trust = {});
