// The web view as a service beside the PLC: the server bound before the PLC
// starts, its URL (and a token made at start, to a terminal only; else the
// file holding it) printed on standard output once the PLC runs.
#pragma once

#include <memory>
#include <string>

#include "host_service.h"
#include "http_settings.h"

struct http_service_settings {
  http_settings server;  // its tokens are loaded when the service prepares:
  // from this file (absolute: the core's start changes folders), else from
  // PLC_HOST_TOKEN, else the state folder's, made when missing.
  std::string token_file;
  bool https = false;          // without server.tls: the state folder's self-signed certificate
  bool insecure_http = false;  // plain HTTP allowed off the loopback (with a warning)
};

// Throws host_error where this build has no web view.
std::unique_ptr<host_service> make_http_service(const http_service_settings& settings);
