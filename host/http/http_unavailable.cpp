// The Windows build has no web view: its options are read as elsewhere, and
// the service and the ctl client refuse with one clear line.
#include "api_client.h"
#include "host_error.h"
#include "http_service.h"

namespace {

constexpr const char* unavailable = "the web view is not part of the Windows build (use the Linux host)";

}  // namespace

std::unique_ptr<host_service> make_http_service(const http_service_settings&) { throw host_error(unavailable); }

std::unique_ptr<api_client> connect_api(const std::string&, const tls_trust&) { throw host_error(unavailable); }
