// The page's files, each at its one fixed path. Nothing is read from disk
// at run time, so no request path can reach a file.
#include <httplib.h>

#include "page_resources.h"
#include "web_context.h"

namespace {

const char* content_type(std::string_view url) {
  if (url.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (url.ends_with(".css")) return "text/css; charset=utf-8";
  return "text/html; charset=utf-8";
}

}  // namespace

void add_page_routes(httplib::Server& server) {
  for (const page_resource& file : page_resources()) {
    server.Get(exact_path(file.url), [&file](const httplib::Request&, httplib::Response& response) {
      response.set_content(file.body, content_type(file.url));
    });
  }
}
