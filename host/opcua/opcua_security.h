// The server's security: its certificate and key, the client certificates
// it trusts, the endpoints and security policies it offers and who may log
// in with which role.
//
// On a loopback address: SecurityPolicy None with anonymous access, beside
// the encrypted endpoints; anonymous clients may write (writable names only)
// unless a users file is given, when only users with the write role may.
// On any other address: only SignAndEncrypt with Basic256Sha256,
// Aes128_Sha256_RsaOaep or Aes256_Sha256_RsaPss, only users from the users
// file (None serves discovery alone). Passwords are always encrypted with
// the server's key, also over None.
#pragma once

#include <open62541.h>

#include <string>
#include <vector>

#include "opcua_settings.h"
#include "opcua_users.h"

// Files in the state folder.
struct opcua_paths {
  std::string certificate, key;                     // DER, mode 0600
  std::string trusted, rejected, issuers, revoked;  // pki/...
  explicit opcua_paths(const std::string& state_dir);
};

// The server's certificate and private key (DER), made and stored on first
// use: self-signed, RSA 2048, for `application_uri` and this host's names.
struct opcua_identity {
  std::string certificate, key;
  static opcua_identity load_or_make(const opcua_paths& paths, const std::string& application_uri);
  // SHA-256 of the certificate, as colon-separated hex.
  std::string fingerprint() const;
};

bool is_loopback_address(const std::string& address);
// Whether the off-loopback rules apply.
bool remote_rules(const opcua_settings& settings);
// The security policies offered, as URIs, in the order clients see them.
std::vector<std::string> offered_policies(const opcua_settings& settings);

// Who is logged in on a session: the user, or null for anonymous.
using session_user = const opcua_user*;
struct opcua_access {
  bool remote = false;
  opcua_users users;
  bool has_users_file = false;
  // The role of a session (its context as the login left it).
  opcua_role role(const void* session_context) const;
};

// Security policies, endpoints, certificate checks and logins. The access
// control's remaining callbacks are the caller's to set. Throws host_error.
void configure_security(UA_ServerConfig* config, const opcua_settings& settings, const opcua_paths& paths,
                        const opcua_identity& identity, opcua_access& access);
