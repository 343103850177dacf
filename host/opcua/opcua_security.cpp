/*
 * Sets up who may connect to the server and how: its certificate and key, the policies and
 * endpoints it offers, and the logins. configure_security empties the session's certificate check
 * before the access control is set up, and replaces the library's session activation only
 * afterwards, since it wraps the callback installed there. A login leaves a pointer to its user in
 * the session context; opcua_access::role turns that pointer, or null for anonymous, into a role.
 * remote_rules decides between the loopback and the stricter rules, for the endpoints, the
 * anonymous login and the listing alike.
 */
#include "opcua_security.h"

#include <fmt/format.h>
#include <mbedtls/sha256.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "host_error.h"
#include "opcua_os.h"
#include "opcua_trust.h"

namespace fs = std::filesystem;

namespace {

// The order counts: endpoints are added and listed in it, and the first entry is also the policy
// that encrypts passwords.
const char* const secure_policies[] = {
    "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
    "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep",
    "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss",
};
const char* const policy_none = "http://opcfoundation.org/UA/SecurityPolicy#None";

// A view, not a copy: the string must outlive its use, and the result must never be cleared, since
// the library did not allocate it.
UA_ByteString bytes_of(const std::string& data) {
  return {data.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(data.data()))};
}

// A file that cannot be opened gives an empty string, which load_or_make refuses just like an
// empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void check(UA_StatusCode status, const char* what) {
  if (status != UA_STATUSCODE_GOOD) throw host_error(fmt::format("opcua: {}: {}", what, UA_StatusCode_name(status)));
}

// The library's own list of logins is ignored; the users come from the opcua_access passed as
// login context. The session keeps a pointer to the user found, so that entry must stay in place
// while sessions live.
UA_StatusCode login(const UA_String* name, const UA_ByteString* password, size_t, const UA_UsernamePasswordLogin*,
                    void** session_context, void* login_context) {
  const auto* access = static_cast<const opcua_access*>(login_context);
  const opcua_user* user =
      access->users.check(std::string_view(reinterpret_cast<const char*>(name->data), name->length),
                          std::string_view(reinterpret_cast<const char*>(password->data), password->length));
  if (!user) return UA_STATUSCODE_BADUSERACCESSDENIED;
  *session_context = const_cast<opcua_user*>(user);
  return UA_STATUSCODE_GOOD;
}

// The library's own check of the identity token, after clearing what an
// earlier activation of the same session left (a session that logs in
// again as anonymous keeps no user's role). Logins by certificate or by
// issued token are refused: only the users file's users log in.
decltype(UA_AccessControl::activateSession) library_activate = nullptr;
UA_StatusCode activate_session(UA_Server* server, UA_AccessControl* ac, const UA_EndpointDescription* endpoint,
                               const UA_ByteString* certificate, const UA_NodeId* session_id,
                               const UA_ExtensionObject* token, void** session_context) {
  *session_context = nullptr;
  // Only a decoded token has a type to compare; with any other encoding the type stays null and
  // the library's check decides.
  const UA_DataType* type = token->encoding >= UA_EXTENSIONOBJECT_DECODED ? token->content.decoded.type : nullptr;
  if (type == &UA_TYPES[UA_TYPES_X509IDENTITYTOKEN] || type == &UA_TYPES[UA_TYPES_ISSUEDIDENTITYTOKEN])
    return UA_STATUSCODE_BADIDENTITYTOKENREJECTED;
  // For a user name token this calls login, which fills the context cleared above; an anonymous
  // session keeps it null.
  return library_activate(server, ac, endpoint, certificate, session_id, token, session_context);
}

void configure_certificate_checks(UA_ServerConfig* config, const opcua_settings& settings, const opcua_paths& paths) {
  // Each clears what the library's defaults set.
  if (settings.accept_any_certificate)
    UA_CertificateVerification_AcceptAll(&config->secureChannelPKI);
  else
    use_trust_folders(config->secureChannelPKI, paths);
  // Empty while the access control is set up, so that it offers no login by certificate.
  UA_CertificateVerification& session = config->sessionPKI;
  if (session.clear) session.clear(&session);
  session = UA_CertificateVerification{};
}

// Policy None is added even under the remote rules, because discovery runs over it; what is left
// out then is its endpoint, so no session can be opened with it.
void add_policies_and_endpoints(UA_ServerConfig* config, const opcua_settings& settings, const opcua_identity& id) {
  UA_ByteString certificate = bytes_of(id.certificate), key = bytes_of(id.key);
  check(UA_ServerConfig_addSecurityPolicyNone(config, &certificate), "policy None");
  check(UA_ServerConfig_addSecurityPolicyBasic256Sha256(config, &certificate, &key), "policy Basic256Sha256");
  check(UA_ServerConfig_addSecurityPolicyAes128Sha256RsaOaep(config, &certificate, &key),
        "policy Aes128_Sha256_RsaOaep");
  check(UA_ServerConfig_addSecurityPolicyAes256Sha256RsaPss(config, &certificate, &key), "policy Aes256_Sha256_RsaPss");
  bool remote = remote_rules(settings);
  if (!remote)
    check(UA_ServerConfig_addEndpoint(config, UA_STRING(const_cast<char*>(policy_none)), UA_MESSAGESECURITYMODE_NONE),
          "endpoint None");
  for (const char* uri : secure_policies)
    check(UA_ServerConfig_addEndpoint(config, UA_STRING(const_cast<char*>(uri)), UA_MESSAGESECURITYMODE_SIGNANDENCRYPT),
          "endpoint");
  config->securityPolicyNoneDiscoveryOnly = remote;
  // Refuses passwords in clear text over None; the password policy given to the access control
  // says how clients encrypt them instead.
  config->allowNonePolicyPassword = false;
}

}  // namespace

opcua_paths::opcua_paths(const std::string& state_dir) {
  fs::path dir(state_dir);
  certificate = (dir / "opcua-server-cert.der").string();
  key = (dir / "opcua-server-key.der").string();
  trusted = (dir / "pki" / "trusted").string();
  rejected = (dir / "pki" / "rejected").string();
  issuers = (dir / "pki" / "issuers").string();
  revoked = (dir / "pki" / "revoked").string();
}

// The stored pair is used only when both files exist. If one is missing, a new pair is made, and
// clients that trusted the old certificate have to trust the new one.
opcua_identity opcua_identity::load_or_make(const opcua_paths& paths, const std::string& application_uri) {
  opcua_identity id;
  if (fs::exists(paths.certificate) && fs::exists(paths.key)) {
    id.certificate = read_file(paths.certificate);
    id.key = read_file(paths.key);
    if (id.certificate.empty() || id.key.empty())
      throw host_error(
          fmt::format("opcua: {} or {} is empty; remove both to make new ones", paths.certificate, paths.key));
    return id;
  }
  std::string host = host_name();
  std::string subject_text[] = {"O=PLC_Quelvarinto", "CN=plc-host@" + host};
  // No IP entry: the library's IP entry points at a buffer gone out of scope when the certificate is written.
  std::string alt_text[] = {"URI:" + application_uri, "DNS:" + host, "DNS:localhost"};
  // These entries point into the text arrays above, which must therefore live until the
  // certificate is made.
  UA_String subject[2], alt[3];
  for (int i = 0; i < 2; ++i) subject[i] = bytes_of(subject_text[i]);
  for (int i = 0; i < 3; ++i) alt[i] = bytes_of(alt_text[i]);
  // The variants below hold the addresses of these two, not copies. The type must stay UInt16, as
  // the library looks the parameters up by name and type.
  UA_UInt16 bits = 2048, days = 3650;
  UA_KeyValuePair pairs[2];
  pairs[0].key = UA_QUALIFIEDNAME(0, const_cast<char*>("key-size-bits"));
  UA_Variant_setScalar(&pairs[0].value, &bits, &UA_TYPES[UA_TYPES_UINT16]);
  pairs[1].key = UA_QUALIFIEDNAME(0, const_cast<char*>("expires-in-days"));
  UA_Variant_setScalar(&pairs[1].value, &days, &UA_TYPES[UA_TYPES_UINT16]);
  UA_KeyValueMap params{2, pairs};
  UA_ByteString key = UA_BYTESTRING_NULL, certificate = UA_BYTESTRING_NULL;
  check(UA_CreateCertificate(UA_Log_Stdout, subject, 2, alt, 3, UA_CERTIFICATEFORMAT_DER, &params, &key, &certificate),
        "making the server certificate");
  id.certificate.assign(reinterpret_cast<char*>(certificate.data), certificate.length);
  id.key.assign(reinterpret_cast<char*>(key.data), key.length);
  UA_ByteString_clear(&certificate);
  UA_ByteString_clear(&key);
  // The key goes first: on a first run, stopping between the two writes leaves a key alone, and
  // the next start makes a fresh pair.
  write_private_file(paths.key, id.key);
  write_private_file(paths.certificate, id.certificate);
  return id;
}

// The 32 digest bytes become 64 hex digits and 31 colons, 95 characters; bytes 0x0A, 0xFF at the
// start give "0A:FF". The last argument, 0, selects SHA-256 rather than SHA-224.
std::string opcua_identity::fingerprint() const {
  unsigned char digest[32];
  mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(certificate.data()), certificate.size(), digest, 0);
  std::string out;
  for (unsigned char c : digest) out += fmt::format("{}{:02X}", out.empty() ? "" : ":", c);
  return out;
}

bool is_loopback_address(const std::string& address) {
  return address.rfind("127.", 0) == 0 || address == "localhost" || address == "::1";
}

// The setting can only tighten: it puts a loopback address under the remote rules, but nothing
// exempts another address from them.
bool remote_rules(const opcua_settings& settings) {
  return settings.remote_rules || !is_loopback_address(settings.address);
}

// Must agree with the endpoints added in add_policies_and_endpoints: four entries under the
// loopback rules, three under the remote ones.
std::vector<std::string> offered_policies(const opcua_settings& settings) {
  std::vector<std::string> out;
  if (!remote_rules(settings)) out.push_back(std::string(policy_none) + " (None, anonymous)");
  for (const char* uri : secure_policies) out.push_back(std::string(uri) + " (SignAndEncrypt)");
  return out;
}

// A null context is an anonymous session. It may write only under the loopback rules and without a
// users file; giving a users file, even one without users, reduces it to reading.
opcua_role opcua_access::role(const void* session_context) const {
  if (session_context) return static_cast<const opcua_user*>(session_context)->role;
  return !remote && !has_users_file ? opcua_role::write : opcua_role::read;
}

// The address of access becomes the login context, so it must outlive the server.
void configure_security(UA_ServerConfig* config, const opcua_settings& settings, const opcua_paths& paths,
                        const opcua_identity& identity, opcua_access& access) {
  access.remote = remote_rules(settings);
  // Tests the users, not has_users_file, so a users file without users is refused too. This comes
  // before the configuration is touched.
  if (access.remote && access.users.users().empty())
    throw usage_error(
        fmt::format("--opcua {}: off the loopback address only users may log in: give --opcua-users "
                    "with at least one user (plc-host opcua-user add NAME)",
                    settings.address));
  configure_certificate_checks(config, settings, paths);
  add_policies_and_endpoints(config, settings, identity);
  // The names alone: the login callback checks the password against its hash.
  std::vector<UA_UsernamePasswordLogin> names;
  for (const opcua_user& user : access.users.users()) names.push_back({bytes_of(user.name), UA_BYTESTRING_NULL});
  UA_ByteString password_policy = UA_STRING(const_cast<char*>(secure_policies[0]));
  // Anonymous login is offered only under the loopback rules. Passwords are encrypted with
  // Basic256Sha256 whatever policy the channel uses.
  check(UA_AccessControl_defaultWithLoginCallback(config, !access.remote, &password_policy, names.size(), names.data(),
                                                  login, &access),
        "access control");
  // Saved before it is replaced, as activate_session passes on to it; the other way round it would
  // call itself.
  library_activate = config->accessControl.activateSession;
  config->accessControl.activateSession = activate_session;
  // The session's check compares a client certificate's URI with the
  // client's; the channel's check has already decided whether it is trusted.
  UA_CertificateVerification_AcceptAll(&config->sessionPKI);
}
