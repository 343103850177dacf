// plc-host's MQTT connection when the broker is not what it should be: away
// for a while, refusing the credentials, closing mid-packet or sending
// topics outside the prefix; and TLS with a CA made for the test.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "mqtt_test_support.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string product = PLC_LIBRARY_PATH;
const std::string prefix = "plc/00112233445566778899aabbccddeeff";
const std::string select_topic = prefix + "/value/RES0/INSTANCE0/SELECT";

TEST(MqttConnection, AnOutageDeliversEveryChangeInOrderUpToTheQueueAndCountsTheRest) {
  // At 20 ms a cycle, 5 s without the broker is about 250 changes of SELECT: a queue of 10000
  // holds them all, one of 60 overflows.
  struct {
    const char* queue;
    bool drops;
  } cases[] = {{"10000", false}, {"60", true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.queue);
    // The broker keeps the subscriber's session across its restart, so
    // the subscriber gets what plc-host sends whoever reconnects first.
    test_broker broker(std::string("outage_") + c.queue, "persistence true\nmax_queued_messages 0\n");
    // The session outlives the broker's restart only under a fixed client id, and each case uses
    // its own so that it cannot pick up the other's session.
    test_subscriber sub(broker, {select_topic, prefix + "/dropped"},
                        {"-c", "-i", std::string("outage-subscriber-") + c.queue});
    host_process host(plc_host_args(
        product, std::string("state_") + c.queue,
        {"run", "--for", "60s", "--mqtt", broker.url(), "--mqtt-publish", "SELECT", "--mqtt-queue", c.queue}));
    // More than 20 changes must have arrived before the broker stops, so that the outage has a
    // delivered stretch in front of it to compare with.
    ASSERT_TRUE(sub.wait_for([](auto& m) { return flips(on_topic(m, select_topic)).size() > 20; })) << host.wait(1).err;
    broker.stop();
    std::this_thread::sleep_for(5s);
    broker.start();
    // More than 400 ticks is longer than the 5 s outage plus the short run before it, so the last
    // change seen was made after the restart. The size check keeps front() and back() off an empty
    // list.
    ASSERT_TRUE(sub.wait_for(
        [](auto& m) {
          std::vector<flip> run = flips(on_topic(m, select_topic));
          return run.size() > 2 && run.back().tick - run.front().tick > 400;  // 20 ms cycles: 8 s and more
        },
        20s));
    host.signal(SIGTERM);
    program_result r = host.wait();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("MQTT: lost the broker at " + broker.url()), std::string::npos) << r.err;
    std::vector<flip> run = flips(on_topic(sub.messages(), select_topic));
    // Strictly rising ticks rule out a change delivered twice as well as one delivered late.
    for (size_t i = 1; i < run.size(); ++i) ASSERT_GT(run[i].tick, run[i - 1].tick) << "out of order at " << i;
    std::vector<std::pair<long long, long long>> gaps = unexplained_gaps(run);
    std::vector<received_message> dropped = on_topic(sub.messages(), prefix + "/dropped");
    if (!c.drops) {
      // The message, and with it gaps[0], is evaluated only when the expectation fails, and then
      // there is at least one gap.
      EXPECT_TRUE(gaps.empty()) << gaps.size() << " gaps, the first after tick " << gaps[0].first;
      EXPECT_TRUE(dropped.empty());
      continue;
    }
    // One gap and one report: the loss has to be a single stretch, told once with its total, not
    // scattered or reported per message.
    ASSERT_EQ(gaps.size(), 1u);
    ASSERT_EQ(dropped.size(), 1u);
    // Ticks the reader missed within the outage made fewer changes to queue.
    EXPECT_GE(gaps[0].second, json_number(dropped[0].payload, "dropped"));
    // With 190 reported as dropped, for example, the gap may be 190 to 200 changes.
    EXPECT_LE(gaps[0].second, json_number(dropped[0].payload, "dropped") + 10);
    EXPECT_EQ(json_number(dropped[0].payload, "queue"), 60);
    EXPECT_GT(gaps[0].second, 100) << "5 s of 20 ms cycles against a queue of 60";
    EXPECT_NE(r.err.find("messages dropped while the broker was away (--mqtt-queue 60)"), std::string::npos) << r.err;
  }
}

TEST(MqttConnection, RefusedCredentialsAreOneLineAndRetriedWithBackOff) {
  // The password file has to exist before the broker whose configuration names it is started,
  // hence a folder from another broker first.
  test_broker probe("passwords_probe");  // for its folder alone
  std::string passwords = probe.folder() + "/passwords";
  ASSERT_EQ(std::system(("mosquitto_passwd -c -b " + passwords + " plc right-password").c_str()), 0);
  test_broker broker("passwords",
                     "listener @PORT@ 127.0.0.1\nallow_anonymous false\npassword_file " + passwords + "\n");
  std::string url = "mqtt://plc@127.0.0.1:" + std::to_string(broker.port());
  {
    setenv("PLC_HOST_MQTT_PASSWORD", "wrong-password", 1);
    program_result r = host_process(plc_host_args(product, "state", {"run", "--for", "6s", "--mqtt", url})).wait();
    // Removed again so that the second start below has only the password file to take the password
    // from.
    unsetenv("PLC_HOST_MQTT_PASSWORD");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The broker's log must show several refusals, yet standard error has one line: a repeated
    // refusal for the same reason is not printed again.
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("MQTT: the broker at " + url + " refused the connection: Connection Refused: not authorised"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("stopped after 6"), std::string::npos) << "the PLC ran on";
    size_t attempts = 0;
    for (const std::string& line : lines_of(broker.log()))
      if (line.find("not authorised") != std::string::npos) ++attempts;
    EXPECT_GE(attempts, 2u);
    EXPECT_LE(attempts, 6u) << "back-off, not a tight loop";
  }
  fs::path file = fs::current_path() / "password";
  // The temporary stream is flushed and closed at the end of this statement, before plc-host
  // starts. The file ends in a newline, so the login works only if that is not taken as part of
  // the password.
  std::ofstream(file) << "right-password\n";
  test_subscriber sub(broker, {prefix + "/status"}, {"-u", "plc", "-P", "right-password"});
  host_process host(
      plc_host_args(product, "state", {"run", "--for", "30s", "--mqtt", url, "--mqtt-password-file", file.string()}));
  EXPECT_TRUE(sub.wait_for([](auto& m) { return !m.empty() && m.back().payload.find("online") != std::string::npos; }))
      << host.wait(1).err;
}

// A broker of our own that speaks just enough MQTT: it accepts, answers
// the CONNECT and SUBSCRIBE, sends a set on a topic outside the prefix,
// then starts a PUBLISH and closes the socket in the middle of it.
class closing_broker {
 public:
  // Binds to port 0, so the system picks a free port, which getsockname reads back. The socket is
  // listening before the constructor returns, so a client that connects before the thread reaches
  // accept waits in the backlog.
  closing_broker() : listener_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t size = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
    listen(listener_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~closing_broker() {
    // Shutting the listener down makes a blocked accept fail, which ends serve(). The descriptor
    // is closed only after the join, so the thread cannot use it once closed. A conversation under
    // way finishes first.
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  // The topics plc-host published to, over all connections.
  std::vector<std::string> topics() const {
    std::lock_guard lock(mu_);
    return topics_;
  }

 private:
  struct packet {
    // The whole first byte, flags included; converse() masks with 0xF0 where the flags may vary.
    uint8_t type = 0;
    std::string body;
  };

  // recv may hand over fewer bytes than asked for, so it repeats until n are there. False on a
  // close, an error or the 2 s timeout set in serve().
  static bool read_exact(int s, void* out, size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      ssize_t got = recv(s, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  static std::optional<packet> read_packet(int s) {
    packet p;
    uint8_t byte;
    if (!read_exact(s, &p.type, 1)) return std::nullopt;
    size_t length = 0;
    // The length comes in 7-bit groups, lowest first, with the high bit set while more follow: C1
    // 02 is 0x41 + (2 << 7) = 65 + 256 = 321.
    for (int shift = 0;; shift += 7) {
      if (!read_exact(s, &byte, 1)) return std::nullopt;
      length |= static_cast<size_t>(byte & 0x7F) << shift;
      if (!(byte & 0x80)) break;
    }
    p.body.resize(length);
    if (length && !read_exact(s, p.body.data(), length)) return std::nullopt;
    return p;
  }
  // Without MSG_NOSIGNAL, writing to a socket the peer has closed would raise SIGPIPE and end the
  // whole test program.
  static void send_all(int s, const std::string& bytes) { ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  // Serves one connection at a time; a reconnect waits in the backlog until the previous
  // conversation is over. Closing the socket after converse() is what cuts the last PUBLISH short.
  void serve() {
    for (;;) {
      int s = accept(listener_, nullptr, nullptr);
      if (s < 0) return;
      ++connections_;
      // Bounds each recv, so a silent peer cannot hold this thread, and the destructor's join,
      // forever.
      timeval limit{2, 0};
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      converse(s);
      close(s);
    }
  }

  void converse(int s) {
    std::optional<packet> connect = read_packet(s);
    if (!connect || connect->type != 0x10) return;
    // The explicit length is needed because the packet contains zero bytes, at which a plain C
    // string would end.
    send_all(s, std::string("\x20\x02\x00\x00", 4));  // CONNACK, accepted
    std::string foreign = "elsewhere/set/OUT_GAP";
    // A two-byte topic length, high byte first, then topic and payload: 0, 21, the 21 characters,
    // "1". That makes 24 bytes, so one length byte is enough when it is sent. At QoS 0 there is no
    // packet id between topic and payload.
    std::string publish = std::string(1, '\0') + char(foreign.size()) + foreign + "1";
    // The deadline is checked only between packets; a read that times out or fails leaves through
    // the return, without the truncated PUBLISH.
    for (auto deadline = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < deadline;) {
      std::optional<packet> p = read_packet(s);
      if (!p) return;
      if ((p->type & 0xF0) == 0x80) {  // SUBSCRIBE: SUBACK, then the foreign set
        // The first two bytes of the SUBSCRIBE body are its packet id, which the SUBACK must
        // repeat; the final 1 grants QoS 1 to one filter.
        send_all(s, std::string("\x90\x03", 2) + p->body.substr(0, 2) + '\x01');
        send_all(s, "\x30" + std::string(1, char(publish.size())) + publish);
      }
      if ((p->type & 0xF0) == 0x30) {
        // The casts keep a length byte above 127 from being sign-extended where char is signed.
        // The lock is for topics(), which runs on the test's thread.
        size_t length = (uint8_t(p->body[0]) << 8) | uint8_t(p->body[1]);
        std::lock_guard lock(mu_);
        topics_.push_back(p->body.substr(2, length));
      }
    }
    // Two header bytes and seven of the body, leaving the client waiting for 120 more when the
    // socket closes.
    send_all(s, std::string("\x30\x7F\x00\x05value", 9));  // 127 bytes announced, 7 sent
  }

  int listener_;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> topics_;
  std::thread thread_;
};

TEST(MqttConnection, ABrokerThatClosesMidPacketOrSendsForeignTopicsCostsAReconnectAndAnError) {
  closing_broker broker;
  std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.port());
  program_result r = host_process(plc_host_args(product, "state", {"run", "--for", "5s", "--mqtt", url})).wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("stopped after 5"), std::string::npos) << "the PLC ran on";
  EXPECT_NE(r.err.find("MQTT: lost the broker at " + url), std::string::npos) << r.err;
  // A conversation lasts about a second, so a 5 s run has time for a second connection; the upper
  // bound catches reconnects without a pause.
  EXPECT_GE(broker.connections(), 2) << "reconnected";
  EXPECT_LE(broker.connections(), 5) << "with back-off";
  std::vector<std::string> topics = broker.topics();
  EXPECT_NE(std::find(topics.begin(), topics.end(), prefix + "/error"), topics.end())
      << "the foreign set is answered on the error topic";
  EXPECT_NE(std::find(topics.begin(), topics.end(), prefix + "/status"), topics.end());
}

// A CA, and a certificate for 127.0.0.1 it signed, made with openssl.
std::string make_test_ca(const std::string& folder) {
  // The steps are chained with &&, so a failure in one skips the rest and gives the empty result.
  // The keys are left unencrypted so that the broker can load them unattended, and the address
  // goes into subjectAltName, where clients look for it.
  std::string commands =
      "cd " + folder +
      " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=plc-test-ca -keyout ca.key -out ca.crt"
      " && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key -out server.csr"
      " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext"
      " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext"
      " -out server.crt";
  return std::system((commands + " >openssl.log 2>&1").c_str()) == 0 ? folder + "/ca.crt" : "";
}

TEST(MqttConnection, TlsWithTheBrokersCaConnectsAndWithoutItIsRefusedInOneLine) {
  std::string folder = (fs::current_path() / "tls").string();
  fs::create_directories(folder);
  std::string ca = make_test_ca(folder);
  ASSERT_FALSE(ca.empty());
  test_broker broker("tls", "listener @PORT@ 127.0.0.1\nallow_anonymous true\ncafile " + ca + "\ncertfile " + folder +
                                "/server.crt\nkeyfile " + folder + "/server.key\n");
  std::string url = "mqtts://127.0.0.1:" + std::to_string(broker.port());
  {
    // No CA is given here, so the test's own CA is unknown and the handshake must fail. The run
    // still exits with 0: an unreachable broker does not stop the PLC.
    program_result r = host_process(plc_host_args(product, "state", {"run", "--for", "3s", "--mqtt", url})).wait();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("MQTT: cannot reach the broker at " + url), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("certificate verify failed"), std::string::npos) << r.err;
  }
  test_subscriber sub(broker, {prefix + "/#"}, {"--cafile", ca});
  host_process host(plc_host_args(product, "state", {"run", "--for", "30s", "--mqtt", url, "--mqtt-ca-file", ca}));
  // Waits for a value of SELECT and not just for a connection, so data has passed over TLS. Broker
  // and URL are as before; the CA file is what makes the difference.
  EXPECT_TRUE(sub.wait_for([](auto& m) { return !on_topic(m, select_topic).empty(); })) << host.wait(1).err;
}

}  // namespace
