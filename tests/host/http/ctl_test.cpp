// plc-host ctl through the binary, against a server in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <vector>

#include "host_core.h"
#include "host_error.h"
#include "host_program.h"
#include "http_server.h"
#include "http_tokens.h"
#include "set_env.h"
#include "tls_certificate.h"

namespace {

using namespace std::chrono_literals;

const std::string read_secret = "read-token-0123456789";
const std::string write_secret = "write-token-0123456789";

struct outcome {
  int status;
  std::string output;
};

// Its output and errors as one text, with Windows' CR LF line ends as LF.
outcome ctl(const std::string& url, const std::string& arguments) {
  std::vector<std::string> args{"ctl", "--url", url};
  // Arguments are split at white space without any quoting, so a path or value with a space in it
  // would reach ctl as several arguments.
  std::istringstream words(arguments);
  for (std::string word; words >> word;) args.push_back(word);
  program_result result = run_host(args);
  // Errors follow the normal output, so a test that compares the whole text also proves that
  // nothing came on the other stream.
  std::string output = result.out + result.err;
  std::erase(output, '\r');
  return {result.exit_code, output};
}

// The core and the server live in this process while ctl runs as a child, so a test can send a
// command from outside and then look at core->forced() directly. The server is declared after the
// core and is therefore destroyed before it.
class Ctl : public ::testing::Test {
 protected:
  void SetUp() override {
    // Private: a token file others may read is refused.
    write_private_file("tokens", "read:" + read_secret + "\nwrite:" + write_secret + "\n");
    write_private_file("read-only", "read:" + read_secret + "\n");
    // Taken before the core starts, because the start enters the state folder and a later
    // current_path() would name that one.
    folder = std::filesystem::current_path();
    host_options o;
    o.library_path = PLC_LIBRARY_PATH;
    o.state_dir = (folder / "state").string();
    core = std::make_unique<host_core>(o);
    core->start();
    http_settings s;
    s.tokens.read_token = read_secret;
    s.tokens.write_token = write_secret;
    server = std::make_unique<http_server>(*core, s);
    url = server->url();
    // Drops the final "/", so that tests can append paths and compare messages that quote the URL
    // as it was given.
    url.pop_back();
    // Children inherit this environment: a token left in it could stand in for the one a test
    // means to use.
    set_env("PLC_HOST_TOKEN", nullptr);
  }
  // The path is absolute because the core's start changed the current folder; the space at the end
  // lets a command follow directly.
  std::string with(const char* file) { return "--token-file " + (folder / file).string() + " "; }

  std::filesystem::path folder;
  std::unique_ptr<host_core> core;
  std::unique_ptr<http_server> server;
  std::string url;
};

TEST_F(Ctl, ForcesShowsAndReleasesThroughTheApi) {
  outcome forced = ctl(url, with("tokens") + "force OUT_GAP=16#FFFF");
  EXPECT_EQ(forced.status, 0) << forced.output;
  EXPECT_EQ(forced.output, "forced OUT_GAP=16#FFFF\n");
  EXPECT_EQ(core->forced().size(), 1u);

  outcome status = ctl(url, with("tokens") + "status");
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_TRUE(
      status.output.starts_with("running, library " PLC_VERSION ", PLC_ID 00112233445566778899aabbccddeeff, up "))
      << status.output;
  EXPECT_NE(status.output.find("forced: OUT_GAP=16#FFFF"), std::string::npos) << status.output;

  // At a 20 ms tick this leaves about five cycles for the forced value to reach a trace.
  std::this_thread::sleep_for(100ms);
  // The token that may only read is enough here, and it also sees the mark of a force made with
  // the other one.
  outcome values = ctl(url, with("read-only") + "values OUT_GAP SELECT");
  EXPECT_EQ(values.status, 0) << values.output;
  EXPECT_TRUE(values.output.starts_with("OUT_GAP=16#FFFF (forced)\nSELECT=")) << values.output;

  outcome released = ctl(url, with("tokens") + "release --all");
  EXPECT_EQ(released.output, "released every variable\n");
  EXPECT_TRUE(core->forced().empty());
}

// The words of run's command line: lists, globs, all; values without names
// are the program's own; stats and logs as the other front ends show them.
TEST_F(Ctl, TakesListsGlobsAndAllAsRunDoes) {
  // The rows run in order against one core and build on each other: the values forced by the first
  // are what the next ones show, until "release all" clears them.
  struct row {
    std::string arguments;
    std::vector<std::string> lines;  // the output's lines begin so, in order
  } rows[] = {
      {"force OUT_GAP=16#1 OUT_T=16#2,OUT_F=16#3", {"forced OUT_GAP=16#1", "forced OUT_T=16#2", "forced OUT_F=16#3"}},
      {"values OUT_*", {"OUT_T=16#2 (forced)", "OUT_GAP=16#1 (forced)", "OUT_F=16#3 (forced)"}},
      {"values SELECT,OUT_GAP", {"SELECT=", "OUT_GAP=16#1 (forced)"}},
      {"values", {"SELECT=", "OUT_T=", "OUT_GAP=", "OUT_F=", "OR_OUT="}},
      {"release OUT_?", {"released OUT_?"}},
      {"release all", {"released every variable"}},
      {"stats", {"cycles "}},
      {"logs", {"warning tick 0 "}},
      {"logs --level warning", {"warning tick 0 "}},
      {"logs --level error", {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.arguments);
    outcome o = ctl(url, with("tokens") + r.arguments);
    ASSERT_EQ(o.status, 0) << o.output;
    std::vector<std::string> lines;
    std::stringstream in(o.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // The count comes first: it catches surplus lines, and it keeps the index below within both
    // lists. For "logs --level error" both are empty.
    ASSERT_EQ(lines.size(), r.lines.size()) << o.output;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(r.lines[i])) << o.output;
    // "?" stands for one character, so OUT_? takes in OUT_T and OUT_F but not OUT_GAP. One of the
    // three forces must remain for "release all".
    if (r.arguments == "release OUT_?") {
      EXPECT_EQ(core->forced().size(), 1u) << "OUT_GAP stays forced";
    }
  }
  EXPECT_TRUE(core->forced().empty());
  // The single message is the warning about retain memory. It is logged when the state folder held
  // no valid retain file at the start, so this part depends on a fresh folder.
  outcome stats = ctl(url, with("tokens") + "stats");
  for (const char* part : {" lateness mean ", " overruns ", " messages logged 1"})
    EXPECT_NE(stats.output.find(part), std::string::npos) << stats.output;
  outcome logs = ctl(url, with("tokens") + "logs");
  EXPECT_TRUE(logs.output.ends_with(" RETAIN memory invalid - defaults used\n")) << logs.output;
}

// The server prints its URL with a "/" at the end; any other path names no server.
TEST_F(Ctl, TakesTheUrlTheServerPrintsAndRefusesOtherPaths) {
  ASSERT_TRUE(server->url().ends_with("/"));
  outcome printed = ctl(server->url(), with("tokens") + "status");
  EXPECT_EQ(printed.status, 0) << printed.output;
  EXPECT_TRUE(printed.output.starts_with("running, ")) << printed.output;
  // Each of these has a valid scheme, host and port, and fails only by what follows them. Even a
  // second "/" counts as a path.
  for (const std::string& bad : {url + "/api", url + "/api/status", url + "//", url + "/?names=OUT_GAP", url + "?x"}) {
    outcome o = ctl(bad, with("tokens") + "status");
    EXPECT_EQ(o.status, 2) << bad << ": " << o.output;
    EXPECT_EQ(o.output, "plc-host: --url " + bad + ": expected http(s)://HOST:PORT, without a path\n") << bad;
  }
  std::string ftp = url;
  ftp.replace(0, 4, "ftp");
  for (const std::string& bad : {ftp, std::string("http://"), std::string("http:///")}) {
    outcome o = ctl(bad, with("tokens") + "status");
    EXPECT_EQ(o.status, 2) << bad << ": " << o.output;
    EXPECT_EQ(o.output, "plc-host: --url " + bad + ": expected http://HOST:PORT or https://HOST:PORT\n") << bad;
  }
}

TEST_F(Ctl, TakesTheTokenFromTheEnvironmentOrTheStateFolder) {
  // No token file is named in this call, so success shows that the variable was read.
  set_env("PLC_HOST_TOKEN", write_secret.c_str());
  EXPECT_EQ(ctl(url, "status").status, 0);
  set_env("PLC_HOST_TOKEN", nullptr);
  std::filesystem::create_directories(folder / "elsewhere");  // (the core's start left this folder)
  // One character too many makes the token wrong on purpose. The refusal by the server then proves
  // that ctl found this file and sent its content; with no token at all it would end with 2, as
  // the "none" row of the next test does.
  write_private_file(folder / "elsewhere/http-token", read_secret + "x\n");
  outcome refused = ctl(url, "--state-dir " + (folder / "elsewhere").string() + " status");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.output, "plc-host: " + url + " refused the token\n");
}

TEST_F(Ctl, ErrorsAreOneLineWithTheRightExitCode) {
  // Status 2 stands for a command that cannot be carried out as written, such as 16#1FFFF for a
  // WORD that ends at 16#FFFF. Status 1 means that the server refused it or could not be reached.
  struct row {
    std::string arguments;
    int status;
    std::string output;
  } rows[] = {
      {with("tokens") + "force OUT_GAP=16#1FFFF", 2,
       "plc-host: OUT_GAP: 16#1FFFF is out of range for a WORD; expected a WORD from 0 to 16#FFFF, in decimal or 16#, "
       "8#, 2#\n"},
      {with("tokens") + "force OUT_GAP", 2, "plc-host: OUT_GAP: expected NAME=VALUE\n"},
      {with("tokens") + "release", 2, "plc-host: release: give NAMES or all\n"},
      {with("read-only") + "force OUT_GAP=1", 1, "plc-host: this token may only read\n"},
      {"--state-dir " + (folder / "none").string() + " status", 2, ""},
      {with("tokens"), 2, "plc-host: ctl: a command is needed (status, stats, force, release, logs, values)\n"},
      {with("tokens") + "logs --level loud", 2, "plc-host: --level loud: expected error, warning, info or debug\n"},
      {with("tokens") + "values NO_SUCH_*", 2, "plc-host: NO_SUCH_* matches no variable\n"},
      {with("tokens") + "bogus", 2, "plc-host: The following argument was not expected: bogus\n"},
  };
  for (const row& r : rows) {
    outcome o = ctl(url, r.arguments);
    EXPECT_EQ(o.status, r.status) << r.arguments << ": " << o.output;
    // An empty text in the table means that the wording is left open; the status and the single
    // line are still checked.
    if (!r.output.empty()) {
      EXPECT_EQ(o.output, r.output) << r.arguments;
    }
    EXPECT_EQ(std::count(o.output.begin(), o.output.end(), '\n'), 1) << o.output;
  }
  // From here the URL names a port on which this server no longer listens.
  server->stop();
  outcome unreachable = ctl(url, with("tokens") + "status");
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_TRUE(unreachable.output.starts_with("plc-host: cannot reach " + url)) << unreachable.output;
  // None of the refused commands may have left a force behind.
  EXPECT_TRUE(core->forced().empty());
}

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
// A server on its own self-signed certificate: ctl trusts it by the
// fingerprint the server prints, or by the certificate as a CA file, and by
// nothing else.
TEST_F(Ctl, TrustsAnHttpsServerByItsFingerprintOrACaFileOnly) {
  // Stopped by hand, because the assignment below destroys the old server only after the new one
  // has been made.
  server->stop();
  http_settings s;
  s.tokens.write_token = write_secret;
  s.tls = self_signed_certificate((folder / "tls").string(), "127.0.0.1");
  server = std::make_unique<http_server>(*core, s);
  ASSERT_TRUE(server->url().starts_with("https://127.0.0.1:")) << server->url();
  std::string fingerprint = certificate_fingerprint(s.tls.cert);
  // A wrong fingerprint as long as the real one: 95 characters less 2, plus the 2 appended. It is
  // refused for its content, not for its length.
  std::string other = std::string(fingerprint.size() - 2, '0').replace(2, 1, ":") + "00";
  std::string lower = fingerprint;
  // The digits must match in either case. The lambda takes an unsigned char because tolower is
  // undefined for negative values other than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The last row offers no ground for trust at all and has to fail, which shows that the first
  // three succeed because of their option.
  struct row {
    std::string trust;
    int status;
    std::string output;
  } rows[] = {
      {"--fingerprint " + fingerprint, 0, "running, "},
      {"--fingerprint " + lower, 0, "running, "},
      {"--ca-file " + s.tls.cert, 0, "running, "},
      {"--fingerprint " + other, 1,
       "plc-host: " + server->url() + ": the server's certificate does not have the fingerprint given"},
      {"", 1, "plc-host: " + server->url() + ": the server's certificate is not trusted"},
  };
  for (const row& r : rows) {
    outcome o = ctl(server->url(), with("tokens") + r.trust + " status");
    EXPECT_EQ(o.status, r.status) << r.trust << ": " << o.output;
    EXPECT_TRUE(o.output.starts_with(r.output)) << r.trust << ": " << o.output;
  }
  // Changes only the scheme and keeps the port, so ctl speaks plain HTTP to the TLS listener.
  std::string http = server->url();
  http.replace(0, 5, "http");
  EXPECT_EQ(ctl(http, with("tokens") + "status").status, 1) << "no plain HTTP beside it";
}

TEST(SelfSignedCertificate, IsMadeOnceWithAPrivateKey) {
  tls_files first = self_signed_certificate(".", "127.0.0.1");
  // Read and write for the owner and nothing for the group or others, which is mode 0600.
  EXPECT_EQ(std::filesystem::status(first.key).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::string fingerprint = certificate_fingerprint(first.cert);
  // 32 bytes of two digits, each but the last followed by a separator: 32 * 3 - 1 = 95.
  EXPECT_EQ(fingerprint.size(), 32u * 3 - 1);
  // A second call for the same folder must return the certificate already there. With a new one,
  // clients that hold the old fingerprint would refuse the server.
  EXPECT_EQ(certificate_fingerprint(self_signed_certificate(".", "127.0.0.1").cert), fingerprint) << "kept";
  EXPECT_THROW(certificate_fingerprint("missing.pem"), host_error);
}
#else
// The build without TLS says so, for the server's certificate and for ctl.
TEST_F(Ctl, RefusesHttpsInOneLineWithoutTls) {
  std::string https = url;
  // Replaces "http" by "https"; ctl must refuse the scheme itself, although a plain server is
  // listening on that port.
  https.replace(0, 4, "https");
  outcome o = ctl(https, with("tokens") + "status");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.output, "plc-host: HTTPS is not available in the Windows build\n");
  EXPECT_THROW(self_signed_certificate(".", "127.0.0.1"), host_error);
  // The file does not exist, and need not: this build throws for any name.
  EXPECT_THROW(certificate_fingerprint("any.pem"), host_error);
}
#endif

}  // namespace
