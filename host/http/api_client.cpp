#include "api_client.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>

#include "host_error.h"

namespace {

using json = nlohmann::json;

// The server's address, as httplib takes it: the URL without the one "/"
// the server prints after it. Any other path (or query) is refused, since
// the API's routes are fixed and httplib would take it for the host.
// The web view speaks plain HTTP only, so another scheme, or no host, is
// refused here too rather than as an unreachable server.
std::string server_address(const std::string& url) {
  size_t scheme = url.find("://");
  size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  size_t path = url.find_first_of("/?#", host);
  std::string scheme_name = scheme == std::string::npos ? "http" : url.substr(0, scheme);
  std::transform(scheme_name.begin(), scheme_name.end(), scheme_name.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (scheme_name != "http" || std::min(path, url.size()) == host)
    throw setting_error("api.url", url, "expected http://HOST:PORT");
  if (path == std::string::npos) return url;
  if (path + 1 == url.size() && url[path] == '/') return url.substr(0, path);
  throw setting_error("api.url", url, "expected http://HOST:PORT, without a path");
}

class httplib_api_client : public api_client {
 public:
  explicit httplib_api_client(const std::string& url) : url_(url), client_(server_address(url)) {
    if (!client_.is_valid()) throw setting_error("api.url", url, "expected http://HOST:PORT");
    client_.set_connection_timeout(std::chrono::seconds(5));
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
  httplib::Client client_;
};

}  // namespace

std::unique_ptr<api_client> connect_api(const std::string& url) { return std::make_unique<httplib_api_client>(url); }
