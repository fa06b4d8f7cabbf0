/*
 * Exercises `up` end to end without a real engine. A FakeDriver records start, stop and the
 * injected wait in one shared event list, while a FakeTunnel listening on the client's SOCKS port
 * answers the tunnel check with a chosen HTTP status. The UpTest fixture builds a client and a
 * one-node bundle, keeps every document handed to the driver factory, and collects both output
 * streams so each test can compare the printed lines and the order of calls. The last test uses
 * the default wait instead and ends it with a real SIGINT.
 */
#include "clientflow/up.h"

#include <chrono>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bundle/notice.h"
#include "firstcontact/state.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/socks5/socks5.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace clientflow {
namespace {

using namespace std::chrono_literals;
namespace crypto = platform::crypto;
namespace fs = platform::fs;

// Stands in for the engine's local proxy and for the probe's origin at once: on a loopback port,
// it answers the SOCKS5 greeting and CONNECT with success, then answers the HTTP request that
// follows with `status`. It records the CONNECT targets it was asked for.
class FakeTunnel {
 public:
  // Binds port 0 of the given loopback address (the zeroed sockaddr leaves the port at 0), so the
  // system picks a free port, which getsockname reads back; if bind or listen fails, for instance
  // with no IPv6 loopback, ok() is false and no serving thread starts.
  FakeTunnel(const char* loopback, int status) : status_(status) {
    const bool v6 = std::string_view(loopback).find(':') != std::string_view::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, loopback, &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, loopback, &a->sin_addr);
      len = sizeof *a;
    }
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd_, 4) == 0;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  // shutdown makes the accept blocked in Serve fail, which ends its loop so the join can return;
  // the socket is closed only after the thread is gone.
  ~FakeTunnel() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  // Returned as int64_t to match Client::SocksPort.
  std::int64_t port() const { return port_; }
  // Copied under the lock because the serving thread may still be appending.
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  // Reads exactly n bytes one at a time, appending to `out`; false if the peer closes or recv
  // fails first. Appending rather than replacing matters in ServeOne, where the port bytes land
  // behind the request header.
  static bool ReadN(int fd, std::string& out, std::size_t n) {
    for (char c; n > 0 && ::recv(fd, &c, 1, 0) == 1; --n) out.push_back(c);
    return n == 0;
  }
  static void Send(int fd, std::string_view data) {
    ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  }

  // Serves one connection at a time until accept fails, which happens once the destructor shuts
  // the socket down.
  void Serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ServeOne(c);
      ::close(c);
    }
  }

  // Walks one SOCKS5 exchange: the three-byte greeting, then the request's version, command,
  // reserved byte, address type and name length, then the name and two port bytes; any short read
  // drops the connection without an answer.
  void ServeOne(int c) {
    std::string in;
    if (!ReadN(c, in, 3)) return;  // the check's first, bare connection ends here
    Send(c, std::string("\x05\x00", 2));
    in.clear();
    if (!ReadN(c, in, 5) || in[3] != 3) return;  // only names are expected
    std::string name;
    // The two port bytes follow the five header bytes in `in`, so they are its last two; read
    // big-endian, bytes 0 and 80 give 0*256+80 = 80.
    if (!ReadN(c, name, static_cast<unsigned char>(in[4])) || !ReadN(c, in, 2)) return;
    {
      std::lock_guard lock(mu_);
      targets_.push_back(name + ":" +
                         std::to_string(static_cast<unsigned char>(in[in.size() - 2]) * 256 +
                                        static_cast<unsigned char>(in[in.size() - 1])));
    }
    Send(c, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    std::string head;
    // Reads the request head byte by byte up to the blank line that ends it, capped at 8192 bytes
    // so a head that never ends stops the read.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      if (!ReadN(c, head, 1)) return;
    }
    Send(c, "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 0\r\n\r\n");
  }

  int status_;
  int fd_ = -1;
  bool ok_ = false;
  std::int64_t port_ = 0;
  std::thread thread_;
  // mutable so the const targets() can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> targets_;  // guarded by mu_
};

// A driver that records what happens to it in `events`.
class FakeDriver final : public Driver {
 public:
  // Each error, when set, is returned by the matching call after its event has been recorded.
  struct Script {
    std::optional<base::Error> start_error{};
    std::optional<base::Error> stop_error{};
  };
  FakeDriver(Script script, std::vector<std::string>& events)
      : script_(std::move(script)), events_(events) {}
  base::Result<> Start() override {
    events_.push_back("start");
    if (script_.start_error) return *script_.start_error;
    return {};
  }
  base::Result<> Stop() override {
    events_.push_back("stop");
    if (script_.stop_error) return *script_.stop_error;
    return {};
  }

 private:
  Script script_;
  // Refers to the fixture's list, which outlives each driver because up destroys its driver before
  // returning.
  std::vector<std::string>& events_;
};

class UpTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary state directory and a fresh key pair; the public key is
  // pinned as the client's signing key, so the notices StoreNotice writes are signed by the pinned
  // key.
  void SetUp() override {
    auto dir = fs::TempDir::Create("veln-up-");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    auto pair = crypto::Ed25519Generate();
    ASSERT_TRUE(pair);
    keys_ = *pair;
    client_.ControlURL = "https://cp.example";
    client_.IdentityID = "id-1";
    client_.SigningPubkey = crypto::Base64Encode(keys_.public_key);
    client_.StateDir = dir_.Path("state");
    bundle_.V = 3;
    bundle_.IdentityID = "id-1";
    bundle_.Nodes = {{.ID = "edge-1", .Transport = "trojan", .Addr = "192.0.2.1", .Port = 443}};
  }

  // Stores a notice.json signed with the pinned key.
  void StoreNotice(const std::string& members) {
    // The signature covers the canonical form of the members alone; the "sig" member is added to
    // the written text afterwards.
    auto payload = bundle::CanonicalNoticePayload("{" + members + "}");
    ASSERT_TRUE(payload);
    auto sig = crypto::Ed25519Sign(keys_.seed, *payload);
    ASSERT_TRUE(sig);
    ASSERT_TRUE(fs::MkdirAll(client_.StateDir, 0700));
    ASSERT_TRUE(fs::WriteFile(firstcontact::noticeFile(client_.StateDir),
                              "{" + members + R"(,"sig":")" + crypto::Base64Encode(*sig) + "\"}",
                              0600));
  }

  // Runs `up` with a FakeDriver; the stop wait records "wait".
  base::Result<> RunUp(FakeDriver::Script script = {}) {
    // Only fills the Streams triple; up writes to out and err and never reads it.
    std::istringstream in;
    // Captures `script` by reference, which holds only because up calls the factory before RunUp
    // returns; every call adds its document to docs_, so docs_ grows across runs in one test.
    NewDriverFunc factory = [&](const platform::json::Value& doc) {
      docs_.push_back(doc);
      return std::make_unique<FakeDriver>(script, events_);
    };
    UpOptions options;
    options.probe_url = "http://probe.test/generate_204";
    // The injected wait returns at once after recording "wait", so up goes straight on to stopping
    // and the test thread's signal mask is left alone.
    options.wait_for_stop = [this] { events_.push_back("wait"); };
    return up(factory, client_, bundle_, {in, out_, err_}, options);
  }

  // \d+ because the measured milliseconds differ from run to run.
  std::string CheckOkLine() const {
    return "tunnel check: traffic is getting through \\(\\d+ms\\)\n";
  }

  fs::TempDir dir_;
  crypto::Ed25519KeyPair keys_{};
  config::Client client_;
  bundle::Bundle bundle_;
  std::vector<std::string> events_;
  std::vector<platform::json::Value> docs_;
  std::ostringstream out_, err_;
};

TEST_F(UpTest, PrintsTheSocksLineAndTheCheckThenStopsOnRequest) {
  // The fake listens where the client's default SocksListen and this port point, and its 204
  // answer makes the check pass.
  FakeTunnel tunnel("127.0.0.1", 204);
  ASSERT_TRUE(tunnel.ok());
  client_.SocksPort = tunnel.port();
  client_.FinalTag = "node-0";
  ASSERT_TRUE(RunUp());
  const std::string port = std::to_string(tunnel.port());
  EXPECT_TRUE(std::regex_match(
      out_.str(), std::regex("SOCKS5: 127\\.0\\.0\\.1:" + port + "   \\(Ctrl-C to stop\\)\n" +
                             CheckOkLine() + "\nstopping...\n")))
      << out_.str();
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(events_, (std::vector<std::string>{"start", "wait", "stop"}));
  // The probe's host reached the proxy as a name, with the scheme's port.
  EXPECT_EQ(tunnel.targets(), std::vector<std::string>{"probe.test:80"});

  // The document carries the listen settings and the final tag, and nothing of the bridge.
  ASSERT_EQ(docs_.size(), 1u);
  // Built from the same nodes and listen settings with AltTLS left at its default; equality shows
  // that up added nothing else to the document.
  engineconf::Options want;
  want.Listen = "127.0.0.1";
  want.ListenPort = tunnel.port();
  want.DefaultTag = "node-0";
  auto expected = engineconf::BuildClientConfig(bundle_.Nodes, want);
  ASSERT_TRUE(expected);
  EXPECT_EQ(docs_[0], *expected);
}

// The SOCKS line prints the host exactly as configured; the check passing shows it dialled the
// bracketed form.
TEST_F(UpTest, IPv6ListenIsShownBareAndDialledInBrackets) {
  FakeTunnel tunnel("::1", 204);
  if (!tunnel.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  client_.SocksListen = "::1";
  client_.SocksPort = tunnel.port();
  ASSERT_TRUE(RunUp());
  EXPECT_TRUE(std::regex_match(
      out_.str(), std::regex("SOCKS5: ::1:" + std::to_string(tunnel.port()) +
                             "   \\(Ctrl-C to stop\\)\n" + CheckOkLine() + "\nstopping...\n")))
      << out_.str();
  EXPECT_EQ(err_.str(), "");
}

TEST_F(UpTest, FailedCheckPrintsItsTextsAndTheTunnelStaysUp) {
  const std::string wrong_answer =
      "tunnel check: Connected, but the wrong thing answered\n"
      "         Traffic did cross the tunnel — a reply came back — but it was not the reply the "
      "check asked for. Either something sits between this device and the internet, or the node "
      "is not delivering traffic where it should. Try another node. If every node answers this "
      "way, the network you are on is intercepting the connection.\n";
  const std::string unavailable =
      "tunnel check: The connection could not be checked\n"
      "         The check never reached the node: this app's own local proxy port did not answer, "
      "so nothing was asked of the node and nothing here says anything about it. Ours, not yours. "
      "Disconnect and connect again; if it repeats, the log has the reason.\n";
  // Covers both failure kinds: with the fake listening, its 404 gives the "wrong thing answered"
  // text; once the fake is destroyed its port refuses, giving "could not be checked". Either way
  // the check's text goes only to err_, and out_ keeps just the SOCKS and stopping lines.
  for (const bool listening : {true, false}) {
    SCOPED_TRACE(listening);
    out_.str("");
    err_.str("");
    events_.clear();
    std::int64_t port = 0;
    {
      // The fake lives only in this block, so in the not-listening case up runs after its
      // destructor has closed the port whose number is reused below.
      FakeTunnel tunnel("127.0.0.1", 404);
      ASSERT_TRUE(tunnel.ok());
      port = tunnel.port();
      client_.SocksPort = port;
      if (listening) {
        ASSERT_TRUE(RunUp());
      }
    }
    if (!listening) {
      ASSERT_TRUE(RunUp());  // the port is closed by now
    }
    EXPECT_EQ(out_.str(),
              "SOCKS5: 127.0.0.1:" + std::to_string(port) + "   (Ctrl-C to stop)\n\nstopping...\n");
    EXPECT_EQ(err_.str(), listening ? wrong_answer : unavailable);
    EXPECT_EQ(events_, (std::vector<std::string>{"start", "wait", "stop"}));
  }
}

// A start failure returns at once: no wait or stop is recorded, the wrapped message and its kind
// come back unchanged, and neither stream gets a line.
TEST_F(UpTest, StartErrorIsReturnedUnchangedAndNothingIsPrinted) {
  const base::ErrorKind kind{"address already in use"};
  const base::Error start_error =
      base::Error(kind).Wrap("listen tcp 127.0.0.1:1080: bind").Wrap("start engine");
  auto r = RunUp({.start_error = start_error});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), start_error.message());
  EXPECT_TRUE(r.error().Is(kind));
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(events_, std::vector<std::string>{"start"});
}

// BuildClientConfig rejects an empty node list, so the factory is never called and docs_ stays
// empty.
TEST_F(UpTest, EmptyBundleFailsBeforeTheDriverIsMade) {
  bundle_.Nodes.clear();
  auto r = RunUp();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(engineconf::ErrNoNodes));
  EXPECT_TRUE(docs_.empty());
  EXPECT_EQ(out_.str() + err_.str(), "");
}

// The stop error becomes the result although every step before it succeeded.
TEST_F(UpTest, StopErrorIsTheResult) {
  FakeTunnel tunnel("127.0.0.1", 204);
  client_.SocksPort = tunnel.port();
  auto r = RunUp({.stop_error = base::Error::Msg("close engine: stuck")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "close engine: stuck");
  EXPECT_TRUE(out_.str().ends_with("\nstopping...\n"));
}

// A signed notice naming a critical version far above the running one yields the advice line; with
// the check passing, it is the only text on err_.
TEST_F(UpTest, UpdateAdviceFollowsTheCheckOnStandardError) {
  StoreNotice(R"("critical_version":"99.0.0","issued_at":1700000000,"reason":"security")");
  FakeTunnel tunnel("127.0.0.1", 204);
  client_.SocksPort = tunnel.port();
  ASSERT_TRUE(RunUp());
  EXPECT_EQ(err_.str(), "update strongly advised: version 99.0.0 — it fixes a security problem\n");
}

// With Internet on, the two ports printed on out_ are parsed and must both appear as override
// ports in the engine document; after up returns both must refuse connections, because the service
// is stopped on the way out. The expected lines on out_ and err_ are ones written through
// StreamLog.
TEST_F(UpTest, InternetSwitchStartsTheServiceAndRoutesTheZonesToIt) {
  FakeTunnel tunnel("127.0.0.1", 204);
  client_.SocksPort = tunnel.port();
  client_.Internet = true;
  client_.ResolverAddr = "127.0.0.1:5599";
  bundle_.ZoneListVersion = 3;
  std::uint16_t http_port = 0, https_port = 0;
  FakeDriver::Script script;
  ASSERT_TRUE(RunUp(script));
  const std::string out = out_.str();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      out, m, std::regex("veln internet: on \\(bridge 127\\.0\\.0\\.1:(\\d+), passthrough "
                         "127\\.0\\.0\\.1:(\\d+)\\)\n")))
      << out;
  http_port = static_cast<std::uint16_t>(std::stoi(m[1]));
  https_port = static_cast<std::uint16_t>(std::stoi(m[2]));
  EXPECT_NE(http_port, https_port);
  EXPECT_TRUE(out.starts_with(
      "veln: trusted mode: not set up — admin-zone sites open with a certificate warning. "
      "trust-install (or the GUI's Veln Internet screen) sets up the ordinary padlock.\n"))
      << out;
  EXPECT_EQ(err_.str(),
            "veln: This app needs an update: veln has added a group of names this version does "
            "not know about. Sites under them open with a certificate warning you can accept "
            "until you update — they are not broken.\n");
  // The engine sends the zones' web ports to the two listeners.
  ASSERT_EQ(docs_.size(), 1u);
  const std::string doc = platform::json::Write(docs_[0]);
  for (std::uint16_t port : {http_port, https_port}) {
    EXPECT_NE(doc.find("\"override_address\":\"127.0.0.1\",\"override_port\":" +
                       std::to_string(port)),
              std::string::npos)
        << doc;
  }
  // The service stopped with the engine: both ports refuse connections now.
  for (std::uint16_t port : {http_port, https_port}) {
    // Each dial gets a two-second deadline; a port still open would connect and fail the
    // expectation.
    EXPECT_FALSE(platform::socks5::DialTCP("127.0.0.1:" + std::to_string(port),
                                           std::chrono::steady_clock::now() +
                                               std::chrono::seconds(2)))
        << port;
  }
  // Off: nothing of it.
  out_.str("");
  err_.str("");
  client_.Internet = false;
  ASSERT_TRUE(RunUp());
  EXPECT_EQ(out_.str().find("veln"), std::string::npos) << out_.str();
  EXPECT_EQ(platform::json::Write(docs_[1]).find("override_port"), std::string::npos);
}

// The default wait: the stop signals are blocked before the engine starts and a SIGINT aimed at
// the flow's thread ends the wait.
TEST_F(UpTest, InterruptEndsTheDefaultWait) {
  FakeTunnel tunnel("127.0.0.1", 204);
  client_.SocksPort = tunnel.port();
  // Saved so the mask can be restored after up leaves SIGINT and SIGTERM blocked on this thread.
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);

  bool blocked_at_start = false;
  std::thread sender;
  // Checks inside Start that up has already blocked both signals, and starts a thread that later
  // sends SIGINT to the flow's thread to end the default wait.
  class SignallingDriver final : public Driver {
   public:
    SignallingDriver(bool& blocked, std::thread& sender) : blocked_(blocked), sender_(sender) {}
    base::Result<> Start() override {
      sigset_t now;
      pthread_sigmask(SIG_SETMASK, nullptr, &now);
      blocked_ = sigismember(&now, SIGINT) == 1 && sigismember(&now, SIGTERM) == 1;
      // Aimed at this thread only, where the signal is blocked, so it waits for sigwait.
      sender_ = std::thread([target = pthread_self()] {
        // The delay is not needed for the signal to count: a SIGINT sent before sigwait stays
        // pending while blocked and is taken once the wait begins.
        std::this_thread::sleep_for(50ms);
        pthread_kill(target, SIGINT);
      });
      return {};
    }
    base::Result<> Stop() override { return {}; }

   private:
    bool& blocked_;
    std::thread& sender_;
  };
  std::istringstream in;
  // wait_for_stop stays empty, so up takes the default path that blocks the signals and calls
  // sigwait.
  UpOptions options;
  options.probe_url = "http://probe.test/generate_204";
  auto r = up(
      [&](const platform::json::Value&) {
        return std::make_unique<SignallingDriver>(blocked_at_start, sender);
      },
      client_, bundle_, {in, out_, err_}, options);
  // The sender has already fired, since up returned only after sigwait took its SIGINT; joining it
  // and restoring the saved mask gives later tests the thread's original signal state.
  if (sender.joinable()) sender.join();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(r);
  EXPECT_TRUE(blocked_at_start);
  EXPECT_TRUE(out_.str().ends_with("\nstopping...\n"));
}

}  // namespace
}  // namespace clientflow
