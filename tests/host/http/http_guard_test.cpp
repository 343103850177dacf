// Tokens, the guard in front of the API, and the small text helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client_guard.h"
#include "host_error.h"
#include "http_server.h"
#include "http_tokens.h"
#include "json_views.h"
#include "set_env.h"

namespace {

// Both tokens keep the rules the token file tests check: each is longer than 16 characters,
// printable, without spaces, and they differ. Changing one to a short value, or making them equal,
// would make files that should load be refused.
const std::string read_secret = "read-token-0123456789";
const std::string write_secret = "write-token-0123456789";

// Fills the set by hand, so the guard tests depend neither on a token file nor on the environment.
token_set both_tokens() {
  token_set t;
  t.read_token = read_secret;
  t.write_token = write_secret;
  return t;
}

TEST(SameSecret, EqualOnlyWhenEveryByteAndTheLengthAgree) {
  // The rows change the first byte, the last byte and the length in both directions. The last row
  // needs the explicit length 9 to keep its trailing NUL; a comparison that stopped at NUL would
  // wrongly call it equal.
  struct row {
    std::string presented;
    bool equal;
  } rows[] = {{"abcdefgh", true},
              {"abcdefgX", false},
              {"Xbcdefgh", false},
              {"abcdefg", false},
              {"abcdefghi", false},
              {"", false},
              {std::string("abcdefgh\0", 9), false}};
  for (const row& r : rows) EXPECT_EQ(same_secret(r.presented, "abcdefgh"), r.equal) << r.presented;
}

TEST(TokenSet, ReadAndWriteTokensGrantTheirLevelsOnly) {
  token_set t = both_tokens();
  EXPECT_EQ(t.check(read_secret), access_level::read);
  EXPECT_EQ(t.check(write_secret), access_level::write);
  EXPECT_EQ(t.check(""), access_level::none);
  // A correct token with one character added grants nothing, so a matching prefix is not enough.
  EXPECT_EQ(t.check(write_secret + "x"), access_level::none);
  token_set only_write;
  only_write.write_token = write_secret;
  EXPECT_EQ(only_write.check(""), access_level::none) << "an absent read token matches nothing";
}

// Returns an absolute path to a file in the working directory. The permissions replace whatever
// mode the umask gave, leaving read and write for the owner alone.
std::string write_file(const std::string& name, const std::string& text) {
  // The temporary stream closes at the end of this statement, so the text is on disk before anyone
  // reads the file. Opening also truncates, which lets a test reuse one name for several contents.
  std::ofstream(name) << text;
  std::filesystem::permissions(name, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return std::filesystem::absolute(name).string();
}

TEST(TokenFile, HoldsOneTokenOrReadAndWriteLines) {
  // A line without a prefix is taken as the write token, and the read token stays empty.
  token_set one = read_token_file(write_file("one", write_secret + "\n"));
  EXPECT_EQ(one.write_token, write_secret);
  EXPECT_TRUE(one.read_token.empty());
  // One line ends in CRLF and the other in LF; the carriage return must not become part of the
  // read token.
  token_set two = read_token_file(write_file("two", "read:" + read_secret + "\r\nwrite:" + write_secret + "\n"));
  EXPECT_EQ(two.read_token, read_secret);
  EXPECT_EQ(two.write_token, write_secret);
  token_set read_only = read_token_file(write_file("ro", "read:" + read_secret + "\n"));
  EXPECT_EQ(read_only.best(), read_secret);
}

TEST(TokenFile, RefusesWeakOrMalformedContent) {
  // Each message is only a part of the full text. Apart from the row about length, the tokens have
  // 16 characters or more, so the refusal comes from the rule the row names and not from the
  // length check.
  struct row {
    const char* text;
    const char* message;
  } rows[] = {
      {"", "holds no token"},
      {"short\n", "at least 16 characters"},
      {"admin:0123456789abcdef\n", "expected TOKEN, read:TOKEN or write:TOKEN"},
      {"read:0123456789abcdef\nread:fedcba9876543210\n", "a second token of the same kind"},
      {"read:0123456789abcdef\nwrite:0123456789abcdef\n", "must differ"},
      {"with space 0123456789\n", "printable ASCII without spaces"},
  };
  for (const row& r : rows) {
    std::string path = write_file("bad", r.text);
    try {
      read_token_file(path);
      // Reached only if nothing was thrown. ADD_FAILURE doesn't end the test, so the remaining
      // rows still run.
      ADD_FAILURE() << "accepted: " << r.text;
    } catch (const host_error& e) {
      EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
      EXPECT_EQ(e.exit_code, 2);
    }
  }
}

TEST(GeneratedToken, IsFreshPrivateAndWrittenToTheStateFolder) {
  std::filesystem::create_directories("state");
  // A token in the environment wins over generating one, so the variable has to be cleared first.
  set_env("PLC_HOST_TOKEN", nullptr);
  token_set first = load_tokens("", "state");
  // The second call makes a new token and replaces the file's content instead of reusing the
  // first, so below the file must match second and not first.
  token_set second = load_tokens("", "state");
  EXPECT_TRUE(first.generated);
  EXPECT_EQ(first.write_token.size(), 32u);
  EXPECT_NE(first.write_token, second.write_token);
  EXPECT_EQ(read_token_file("state/http-token").write_token, second.write_token);
#ifndef _WIN32  // Windows has no mode bits: the user's state folder's ACL keeps it private
  auto perms = std::filesystem::status("state/http-token").permissions();
  // The mask limits the comparison to the owner, group and others bits; special mode bits don't
  // count.
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
}

// Checks the precedence: a named file beats the environment, and the environment beats a generated
// token.
TEST(GeneratedToken, GivesWayToTheEnvironmentAndThenToTheFile) {
  set_env("PLC_HOST_TOKEN", write_secret.c_str());
  EXPECT_EQ(load_tokens("", ".").write_token, write_secret);
  // With a token from the environment nothing is generated, so no http-token file appears in the
  // folder passed in. A file of that name left in the working directory would fail this check.
  EXPECT_FALSE(std::filesystem::exists("http-token"));
  EXPECT_EQ(load_tokens(write_file("t", "read:" + read_secret + "\n"), ".").read_token, read_secret);
  set_env("PLC_HOST_TOKEN", "short");
  EXPECT_THROW(load_tokens("", "."), host_error);
  // The environment belongs to the whole process; a value left behind would reach later tests.
  set_env("PLC_HOST_TOKEN", nullptr);
}

TEST(BearerToken, TakesTheSchemeInAnyCase) {
  EXPECT_EQ(bearer_token("Bearer abc"), "abc");
  EXPECT_EQ(bearer_token("bearer abc"), "abc");
  EXPECT_EQ(bearer_token("Basic abc"), "");
  EXPECT_EQ(bearer_token("Bearer "), "");
  EXPECT_EQ(bearer_token(""), "");
}

TEST(ClientGuard, FailuresSlowTheirOwnAddressAndNeverTheRightToken) {
  client_guard guard(both_tokens());
  // Passing one fixed time to admit makes the delays exact and spares the test real waiting.
  auto t0 = client_guard::clock::now();
  std::string good = "Bearer " + write_secret;
  std::vector<client_guard::clock::duration> delays;
  // Runs through the free failures and seven more, enough to see the delay double up to its
  // ceiling and then stay there.
  for (int i = 0; i < client_guard::default_free_failures + 7; ++i) {
    client_guard::admission a = guard.admit("10.0.0.1", "Bearer wrong", access_level::read, t0);
    ASSERT_EQ(a.verdict, guard_verdict::unauthorized);
    delays.push_back(a.delay);
  }
  using std::chrono::milliseconds;
  std::vector<client_guard::clock::duration> expected(client_guard::default_free_failures, milliseconds(0));
  // After the free failures the delay starts at 250 ms and doubles: the sixth charged failure
  // costs 8000 ms, and the seventh stays at 8000 instead of rising to 16000.
  for (int ms : {250, 500, 1000, 2000, 4000, 8000, 8000}) expected.push_back(milliseconds(ms));
  EXPECT_EQ(delays, expected);
  client_guard::admission right = guard.admit("10.0.0.1", good, access_level::read, t0);
  EXPECT_EQ(right.verdict, guard_verdict::allowed) << "the same address, e.g. a local attacker beside the operator";
  EXPECT_EQ(right.delay, client_guard::clock::duration{});
  EXPECT_EQ(guard.admit("10.0.0.2", "", access_level::read, t0).delay, client_guard::clock::duration{})
      << "per address";
  EXPECT_EQ(guard.admit("10.0.0.1", "", access_level::read, t0 + client_guard::memory).delay,
            client_guard::clock::duration{})
      << "forgotten after a quiet spell";
}

TEST(ClientGuard, AReadTokenIsForbiddenToWrite) {
  client_guard guard(both_tokens());
  // A known token of too low a level is forbidden, while a missing token, as in the last check, is
  // unauthorized.
  EXPECT_EQ(guard.admit("a", "Bearer " + read_secret, access_level::write).verdict, guard_verdict::forbidden);
  EXPECT_EQ(guard.admit("a", "Bearer " + read_secret, access_level::read).verdict, guard_verdict::allowed);
  EXPECT_EQ(guard.admit("a", "Bearer " + write_secret, access_level::write).verdict, guard_verdict::allowed);
  EXPECT_EQ(guard.admit("a", "", access_level::read).verdict, guard_verdict::unauthorized);
}

TEST(ClientGuard, AFullTableMakesRoomForANewAddressWithACleanSlate) {
  // With no free failures the very first one already costs first_delay, so a delay shows directly
  // how many failures are counted for an address.
  client_guard guard(both_tokens(), 0);
  auto t0 = client_guard::clock::now();
  // Gives each address its own millisecond, so the order of their last failures is unambiguous: a0
  // is the oldest.
  auto later = [&](size_t i) { return t0 + std::chrono::milliseconds(i); };
  for (size_t i = 0; i < client_guard::tracked_addresses; ++i)
    for (int k = 0; k < 3; ++k) guard.admit("a" + std::to_string(i), "", access_level::read, later(i));
  auto at = later(client_guard::tracked_addresses);
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(guard.admit("new" + std::to_string(i), "", access_level::read, at).delay, client_guard::first_delay)
        << "a newcomer's first failure, counted alone";
  EXPECT_EQ(guard.admit("another", "Bearer " + write_secret, access_level::read, at).verdict, guard_verdict::allowed);
  // This is the fourth failure of a4095, so its delay has doubled three times: 1, 2, 4, 8 times
  // first_delay. If it had been dropped for a newcomer it would be back at first_delay. The name
  // is written out, and it is the last address filled only while tracked_addresses is 4096.
  EXPECT_EQ(guard.admit("a4095", "", access_level::read, at).delay, client_guard::first_delay * 8)
      << "the most recent failers are kept";
}

TEST(Utf8Escaped, KeepsValidTextAndEscapesEveryOtherByte) {
  // The literals are split before the letter e because a hex escape takes in every hex digit that
  // follows. In the results, a doubled backslash stands for one real backslash, so each bad byte
  // becomes four visible characters.
  struct row {
    std::string in, out;
  } rows[] = {{"plain", "plain"},
              {"Gr\xC3\xBC\xC3\x9F"
               "e",
               "Gr\xC3\xBC\xC3\x9F"
               "e"},
              {"\xE2\x82\xAC", "\xE2\x82\xAC"},
              {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
              {"a\xFFz", "a\\xFFz"},
              {"\xC3", "\\xC3"},
              {"\xC0\xAF", "\\xC0\\xAF"},           // overlong
              {"\xED\xA0\x80", "\\xED\\xA0\\x80"},  // surrogate
              {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"}};
  for (const row& r : rows) EXPECT_EQ(utf8_escaped(r.in), r.out) << r.in;
}

TEST(ListenAddress, DefaultsToLoopbackAndTakesOthersOnlyWhenNamed) {
  // A bare number is a port on loopback, and port 0 is accepted. An IPv6 address needs brackets,
  // since its own colons would otherwise blur into the one before the port.
  struct row {
    const char* text;
    const char* address;
    int port;
  } rows[] = {{"8080", "127.0.0.1", 8080},
              {"127.0.0.1:0", "127.0.0.1", 0},
              {"0.0.0.0:80", "0.0.0.0", 80},
              {"[::1]:9000", "::1", 9000}};
  for (const row& r : rows) {
    http_settings s = parse_listen_address(r.text);
    EXPECT_EQ(s.address, r.address) << r.text;
    EXPECT_EQ(s.port, r.port) << r.text;
  }
  // Covers a missing host, a missing port, a port name and ports past 65535, the highest a 16-bit
  // port can be.
  for (const char* bad : {"", ":80", "host:", "127.0.0.1:65536", "127.0.0.1:http", "99999999"})
    EXPECT_THROW(parse_listen_address(bad), host_error) << bad;
}

}  // namespace
