/*
 * Decides what a presented token may do, and gets the tokens to compare against from one of three
 * sources. load_tokens tries a named file, then the environment, then makes a fresh token, so a
 * later source is consulted only when the earlier one is not given. Tokens that users supply pass
 * check_token before they enter a token_set. token_set::check then relies on same_secret for each
 * kind of token that is set.
 */
#include "http_tokens.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "host_error.h"
#include "host_os.h"
#include "private_file.h"

namespace {

constexpr size_t min_token_length = 16;

// A token travels in a header: printable ASCII without spaces, and long
// enough that guessing it is hopeless.
void check_token(const std::string& token, const std::string& where) {
  if (token.size() < min_token_length)
    throw usage_error(fmt::format("{}: a token needs at least {} characters", where, min_token_length));
  // Space and everything below it fail the first test, DEL (0x7F) and all bytes of non-ASCII text
  // the second, whether char is signed or not.
  for (char c : token)
    if (c <= ' ' || c > '~') throw usage_error(fmt::format("{}: a token is printable ASCII without spaces", where));
}

}  // namespace

access_level token_set::check(std::string_view presented) const {
  // Both comparisons always run, so the time does not tell which matched.
  bool is_write = !write_token.empty() && same_secret(presented, write_token);
  bool is_read = !read_token.empty() && same_secret(presented, read_token);
  // Write is tested first, so a token that matched both would get the stronger access.
  if (is_write) return access_level::write;
  return is_read ? access_level::read : access_level::none;
}

// Two empty strings compare equal here, which is why token_set::check skips an unset token before
// calling.
bool same_secret(std::string_view presented, std::string_view expected) {
  // Runs over the expected secret whatever the presented one holds; its
  // length only ever decides the outcome, never the time.
  unsigned char diff = presented.size() == expected.size() ? 0 : 1;
  // Differences are only ORed in, so a bit once set stays: "abc" against "abcd" starts at 1 and
  // cannot return to 0. Missing presented bytes count as 0, which keeps the index in range.
  for (size_t i = 0; i < expected.size(); ++i) {
    unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    diff |= static_cast<unsigned char>(p ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

token_set read_token_file(const std::string& path) {
  check_private_file(path, "token file");
  std::ifstream in(path);
  if (!in) throw usage_error(fmt::format("{}: cannot read the token file", path));
  token_set tokens;
  std::string line;
  // Blank lines are skipped but still counted, so the number in an error matches the one an editor
  // shows.
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::string where = fmt::format("{} line {}", path, number);
    // A bare token and a `write:` line share this slot, so a file with both is refused as a
    // duplicate. Only a token without a prefix is barred from containing ':'.
    std::string* slot = &tokens.write_token;
    if (line.starts_with("read:")) {
      slot = &tokens.read_token;
      line.erase(0, 5);
    } else if (line.starts_with("write:")) {
      line.erase(0, 6);
    } else if (line.find(':') != std::string::npos) {
      throw usage_error(fmt::format("{}: expected TOKEN, read:TOKEN or write:TOKEN", where));
    }
    if (!slot->empty()) throw usage_error(fmt::format("{}: a second token of the same kind", where));
    check_token(line, where);
    *slot = line;
  }
  if (tokens.best().empty()) throw usage_error(fmt::format("{}: holds no token", path));
  // At least one token is set by now, so equality means two real, identical tokens; check would
  // grant write to both.
  if (tokens.read_token == tokens.write_token)
    throw usage_error(fmt::format("{}: the read and the write token must differ", path));
  return tokens;
}

std::string generate_token() {
  std::random_device os_random(host_os::secure_random_source());
  std::string token;
  // Zero padding keeps each draw at eight digits (0x1f gives "0000001f"), so the length is fixed
  // and above min_token_length.
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", static_cast<uint32_t>(os_random()));
  return token;
}

// Written empty, made private, then filled: the secret is never in a file
// that others may read.
void write_private_file(const std::filesystem::path& path, const std::string& text) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  // Removing first means a new file is created instead of reusing an old one with its permissions;
  // a missing file is no error.
  fs::remove(path, ignored);
  { std::ofstream create(path, std::ios::trunc); }
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // Closing before the test flushes the buffer, so a full disk shows up as a failed stream.
  out.close();
  if (!out) throw host_error(fmt::format("{}: cannot write the file", path.string()));
}

token_set load_tokens(const std::string& token_file, const std::string& state_dir) {
  if (!token_file.empty()) return read_token_file(token_file);
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("PLC_HOST_TOKEN"); env && *env) {
    token_set tokens;
    check_token(env, "PLC_HOST_TOKEN");
    tokens.write_token = env;
    return tokens;
  }
  token_set tokens;
  tokens.write_token = generate_token();
  tokens.generated = true;
  // The folder must exist already. A token left there by an earlier start is replaced.
  write_private_file(std::filesystem::path(state_dir) / token_file_name, tokens.write_token + "\n");
  return tokens;
}
