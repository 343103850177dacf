// The secrets that open the HTTP API. A read token may look; a write token
// may also force and release. There is no default: the tokens come from a
// file the user names, from PLC_HOST_TOKEN, or are made at start from the
// OS's random source and written (owner only) into the state folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

enum class access_level { none, read, write };

struct token_set {
  std::string read_token, write_token;  // empty: no token of that kind
  bool generated = false;

  // What a presented token may do; compared in constant time.
  access_level check(std::string_view presented) const;
  // The strongest token held (the one a client sends).
  const std::string& best() const { return write_token.empty() ? read_token : write_token; }
};

// The token file: `read:T1` and/or `write:T2` lines, or one bare token (a
// write token); refused when group or others may read it. Throws
// host_error naming the file and line.
token_set read_token_file(const std::string& path);
// --token-file when given, else PLC_HOST_TOKEN (a write token), else a new
// token written to `state_dir`/http-token with mode 0600.
token_set load_tokens(const std::string& token_file, const std::string& state_dir);
// 128 random bits from the OS as 32 hex digits.
std::string generate_token();
// Equal, taking the same time wherever the two differ.
bool same_secret(std::string_view presented, std::string_view expected);

// Written empty, made private (owner only), then filled. Throws host_error.
void write_private_file(const std::filesystem::path& path, const std::string& text);

constexpr const char* token_file_name = "http-token";
