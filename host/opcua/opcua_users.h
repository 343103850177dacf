// The OPC UA server's users: a file of lines NAME:ROLE:pbkdf2-sha256:ROUNDS:SALT:HASH
// (salt and hash in hex), written by `plc-host opcua-user add`. Passwords
// are kept only as salted PBKDF2-HMAC-SHA256 hashes. ROLE is read or write,
// as the web view's tokens.
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum class opcua_role { read, write };

struct opcua_user {
  std::string name;
  opcua_role role;
  unsigned rounds;
  std::string salt, hash;  // raw bytes
};

class opcua_users {
 public:
  // Throws host_error naming the file (and line) on a problem. A missing
  // file is an error unless `missing_ok` (then there are no users).
  static opcua_users load(const std::string& path, bool missing_ok = false);

  const std::vector<opcua_user>& users() const { return users_; }
  // The user with this name and password; null otherwise (the time taken
  // does not tell which part was wrong).
  const opcua_user* check(std::string_view name, std::string_view password) const;
  // Adds the user, or replaces the one of that name.
  void set(std::string_view name, opcua_role role, std::string_view password);
  // Writes the file, readable by its owner only. Throws host_error.
  void save(const std::string& path) const;

 private:
  std::vector<opcua_user> users_;
};

const char* role_name(opcua_role role);
// A user name: 1 to 64 of letters, digits and . _ @ -. Throws a usage error.
void check_user_name(std::string_view name);
// Writes `text` to a file that only its owner may read or write, created
// empty and made private before anything is written. Throws host_error.
void write_private_file(const std::string& path, const std::string& text);
