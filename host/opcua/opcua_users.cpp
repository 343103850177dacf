/*
 * Keeps the users in memory as a list that is loaded from the text file, checked at a login,
 * changed and saved again. load and save are mirror images: parse_user takes apart the six fields
 * that save joins with colons. set and check both go through pbkdf2, with the salt and rounds
 * stored beside the hash, so a password can be compared without being kept. save hands its text to
 * write_private_file, which puts the finished file in place by a rename.
 */
#include "opcua_users.h"

#include <fmt/format.h>
#include <mbedtls/entropy.h>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host_error.h"

namespace {

// A login costs the server thread this many HMAC rounds (some 20 ms).
constexpr unsigned default_rounds = 30000;
constexpr size_t salt_bytes = 16, hash_bytes = 32;
constexpr const char* scheme = "pbkdf2-sha256";

// Derives hash_bytes of key from the password. The || chain stops at the first step that fails,
// and the digest context is freed on either outcome before the throw.
std::string pbkdf2(std::string_view password, const std::string& salt, unsigned rounds) {
  std::string out(hash_bytes, '\0');
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  // The last argument, 1, makes the context ready for HMAC, which PBKDF2 runs on.
  int failed = mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1) ||
               mbedtls_pkcs5_pbkdf2_hmac(&md, reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                                         reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), rounds,
                                         hash_bytes, reinterpret_cast<unsigned char*>(out.data()));
  mbedtls_md_free(&md);
  if (failed) throw host_error("opcua: password hashing failed");
  return out;
}

// Gathers the differences with OR instead of returning at the first one, so the time does not tell
// how many leading bytes agree. A difference in length sets diff from the start.
bool same_bytes(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() != b.size();
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

std::string hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Takes two digits per byte, in either case: "4f" gives 4 * 16 + 15 = 79. An odd length or another
// character fails, and `out` may then hold a part of the result.
bool unhex(std::string_view text, std::string& out) {
  if (text.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned v = 0;
    for (char c : text.substr(i, 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
      v = v * 16 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    out += static_cast<char>(v);
  }
  return true;
}

std::vector<std::string_view> split(std::string_view line, char at) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = line.find(at, start);
    // After the last separator `end` is npos, and substr cuts the oversized length to what is
    // left. An empty line gives one empty part.
    parts.push_back(line.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool parse_user(std::string_view line, opcua_user& user) {
  std::vector<std::string_view> p = split(line, ':');
  if (p.size() != 6 || p[2] != scheme || (p[1] != "read" && p[1] != "write")) return false;
  user.name = p[0];
  user.role = p[1] == "write" ? opcua_role::write : opcua_role::read;
  // stoul throws both for text that is no number and for one too large. Either makes the line
  // invalid.
  try {
    user.rounds = static_cast<unsigned>(std::stoul(std::string(p[3])));
  } catch (const std::exception&) {
    return false;
  }
  return user.rounds > 0 && unhex(p[4], user.salt) && unhex(p[5], user.hash) && user.hash.size() == hash_bytes;
}

}  // namespace

const char* role_name(opcua_role role) { return role == opcua_role::write ? "write" : "read"; }

void check_user_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '@' || c == '-';
  });
  if (!ok) throw usage_error(fmt::format("{}: a user name has 1 to 64 letters, digits and . _ @ -", name));
}

opcua_users opcua_users::load(const std::string& path, bool missing_ok) {
  opcua_users result;
  std::ifstream in(path);
  if (!in) {
    // Only a file that does not exist can pass as "no users". One that exists but cannot be opened
    // is an error in spite of missing_ok.
    if (missing_ok && !std::filesystem::exists(path)) return result;
    throw usage_error(fmt::format("{}: cannot read the OPC UA users file", path));
  }
  std::string line;
  // Blank lines and # comments are skipped but still counted, so the number in an error matches
  // what an editor shows. They are not stored, so a later save leaves them out.
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    opcua_user user;
    if (!parse_user(line, user))
      throw usage_error(
          fmt::format("{}:{}: expected NAME:read|write:{}:ROUNDS:SALT:HASH (plc-host opcua-user add "
                      "writes it)",
                      path, number, scheme));
    result.users_.push_back(std::move(user));
  }
  return result;
}

const opcua_user* opcua_users::check(std::string_view name, std::string_view password) const {
  // Has the rounds that set gives to users, so hashing for an unknown name takes as long as for
  // one of those.
  static const opcua_user nobody{"", opcua_role::read, default_rounds, std::string(salt_bytes, '\0'),
                                 std::string(hash_bytes, '\0')};
  auto found = std::find_if(users_.begin(), users_.end(), [&](const opcua_user& u) { return u.name == name; });
  // An unknown name costs a hash too.
  const opcua_user& user = found == users_.end() ? nobody : *found;
  bool match = same_bytes(pbkdf2(password, user.salt, user.rounds), user.hash);
  // The test of `found` keeps `nobody` from being accepted whatever the comparison says. The
  // pointer returned goes into users_, so a later set may leave it dangling.
  return match && found != users_.end() ? &*found : nullptr;
}

void opcua_users::set(std::string_view name, opcua_role role, std::string_view password) {
  check_user_name(name);
  std::string salt(salt_bytes, '\0');
  mbedtls_entropy_context entropy;  // the OS's random source, on every OS
  mbedtls_entropy_init(&entropy);
  int failed = mbedtls_entropy_func(&entropy, reinterpret_cast<unsigned char*>(salt.data()), salt.size());
  mbedtls_entropy_free(&entropy);
  if (failed) throw host_error("opcua: no random numbers for a salt");
  // The rounds are stored with the user, so raising default_rounds later leaves existing hashes
  // usable. The entry is complete before the list is touched: a throw up to here changes nothing.
  opcua_user user{std::string(name), role, default_rounds, salt, pbkdf2(password, salt, default_rounds)};
  auto found = std::find_if(users_.begin(), users_.end(), [&](const opcua_user& u) { return u.name == name; });
  if (found == users_.end())
    users_.push_back(std::move(user));
  else
    *found = std::move(user);
}

void opcua_users::save(const std::string& path) const {
  std::string text;
  for (const opcua_user& u : users_)
    text += fmt::format("{}:{}:{}:{}:{}:{}\n", u.name, role_name(u.role), scheme, u.rounds, hex(u.salt), hex(u.hash));
  write_private_file(path, text);
}

void write_private_file(const std::string& path, const std::string& text) {
  namespace fs = std::filesystem;
  std::string temporary = path + ".new";
  std::error_code ignored;
  // A leftover from an earlier attempt is removed first, so that the file is created anew.
  fs::remove(temporary, ignored);
  { std::ofstream create(temporary, std::ios::trunc | std::ios::binary); }
  fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ignored);
  // Opening it again with trunc keeps the mode set just before.
  std::ofstream out(temporary, std::ios::trunc | std::ios::binary);
  out << text;
  out.close();
  std::error_code renamed;
  // close flushes what is buffered and sets the stream's fail state when that goes wrong, so
  // testing after it keeps a half-written file from replacing the old one.
  if (out) fs::rename(temporary, path, renamed);
  if (!out || renamed) throw host_error(fmt::format("{}: cannot write it", path));
}
