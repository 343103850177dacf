// Where and how the web view's server listens, whom it lets in, and the
// routes other services add to its API. Plain C++, so that the options
// that fill it are read alike in a build without the server (Windows).
#pragma once

#include <string>

#include "client_guard.h"
#include "connection_gate.h"
#include "http_routes.h"
#include "http_tokens.h"
#include "tls_certificate.h"

struct http_settings {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: any free port
  token_set tokens;
  int free_failures = client_guard::default_free_failures;  // per client address
  tls_files tls;                                            // empty: plain HTTP
  gate_limits limits;
  http_routes routes;
};

// "PORT" or "ADDR:PORT" ("[::1]:PORT" for IPv6); the address defaults to
// 127.0.0.1. Throws a usage error.
http_settings parse_listen_address(const std::string& text);
