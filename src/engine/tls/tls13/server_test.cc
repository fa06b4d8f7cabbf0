// The module's own test server against the client: the handshakes OpenSSL 3.0 cannot serve
// (X25519MLKEM768; an Ed25519 CertificateVerify the client did not offer) and the record shapes
// some servers produce (padded handshake records, one message per record, runs of empty records).
#include "engine/tls/tls13/testing/server.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "engine/core/testing/coro.h"
#include "engine/core/testing/streams.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace engine::tls13::testing {
namespace {

using engine::testing::ConnectTcp;
using engine::testing::Pattern;
using engine::testing::ReadAll;
using engine::testing::RunCo;
using engine::testing::Sha256;
using engine::testing::WriteAllThenShutdown;
using tcp = net::ip::tcp;

// Unwraps a Result for helpers that return plain values, turning an error into an exception that
// carries its message.
template <typename T>
T Must(base::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

struct Outcome {
  // Both sides start as an error, so a side whose handshake never stores a result still reads as
  // failed.
  Result<std::unique_ptr<Tls13Stream>> client = Error::Msg("not run");
  Result<std::unique_ptr<Tls13Stream>> server = Error::Msg("not run");
  std::string echoed;  // what the client read back after writing its payload
};

// Connects a client and a server over loopback TCP; `out` gets both handshakes' results.
net::awaitable<void> HandshakePair(HandshakeParams params, ServerOptions options, Outcome& out) {
  using namespace net::experimental::awaitable_operators;
  auto executor = co_await net::this_coro::executor;
  // Port 0 lets the system pick a free port; the acceptor is already listening when connect asks
  // for its port.
  tcp::acceptor acceptor(executor, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  auto accept = [&]() -> net::awaitable<Result<std::unique_ptr<Tls13Stream>>> {
    auto [ec, socket] = co_await acceptor.async_accept(kAwaitResult);
    // An accept failure is reported as the server's result, and no handshake is attempted.
    if (ec) co_return SocketError(ec, "accept");
    co_return co_await ServerHandshake(std::make_unique<TcpStream>(std::move(socket)),
                                       std::move(options));
  };
  auto connect = [&]() -> net::awaitable<Result<std::unique_ptr<Tls13Stream>>> {
    Result<std::unique_ptr<Stream>> raw = co_await ConnectTcp(acceptor.local_endpoint().port());
    if (!raw) co_return raw.error();
    co_return co_await Handshake(std::move(*raw), std::move(params));
  };
  // The server and client handshakes run concurrently, because each waits on the other's messages;
  // results come back in operand order, server first.
  auto [server, client] = co_await (accept() && connect());
  out.server = std::move(server);
  out.client = std::move(client);
}

// HandshakePair, then when both handshakes succeed, echoes `payload` through the server.
net::awaitable<Outcome> RunPair(HandshakeParams params, ServerOptions options,
                                std::string payload) {
  using namespace net::experimental::awaitable_operators;
  Outcome out;
  co_await HandshakePair(std::move(params), std::move(options), out);
  // Echoing needs both streams, so a failed handshake returns the outcome as it is.
  if (!out.client || !out.server) co_return out;
  Stream& c = **out.client;
  Stream& s = **out.server;
  // Sends every received chunk straight back; on end of stream it shuts its write side, which is
  // what ends the client's ReadAll.
  auto echo = [&]() -> net::awaitable<Result<void>> {
    std::vector<char> buf(20000);
    for (;;) {
      Result<std::size_t> n = co_await s.ReadSome(net::buffer(buf));
      if (!n) co_return n.error();
      if (*n == 0) co_return co_await s.ShutdownWrite();
      Result<std::size_t> w = co_await s.Write(net::buffer(buf.data(), *n));
      if (!w) co_return w.error();
    }
  };
  // Writing, echoing and reading run together, so a 1 MiB payload cannot stall with both sides
  // blocked on writes.
  auto [echo_done, written, read] =
      co_await (echo() && WriteAllThenShutdown(c, payload) && ReadAll(c));
  // On a read error `echoed` stays empty, so a later hash comparison with the payload fails.
  if (read) out.echoed = std::move(*read);
  co_return out;
}

// Each call makes a fresh Ed25519 key and a one-certificate chain.
ServerIdentity Ed25519Identity() {
  PkeyPtr key = Must(GenerateKey("ed25519"));
  // Serial 0 and year-1 dates: values a strict X.509 parser refuses, which the client must not
  // care about when it checks the CertificateVerify.
  SelfSignedOptions o;
  // No names are needed: the client's verify_chain in ClientParams checks only the chain's length.
  o.dns_names = {};
  o.serial = 0;
  o.zero_dates = true;
  SelfSigned cert = Must(MakeSelfSigned(key.get(), o));
  return ServerIdentity{{cert.der}, key};
}

HandshakeParams ClientParams(TestHelloOptions hello) {
  HandshakeParams p;
  p.hello = Must(BuildTestHello(hello));
  // Accepts any single certificate, so these tests exercise the handshake and not chain
  // validation.
  p.verify_chain = [](std::span<const std::vector<std::uint8_t>> chain) -> Result<void> {
    if (chain.size() != 1) return Error::Msg("unexpected chain");
    return {};
  };
  return p;
}

TEST(Tls13ServerTest, GroupsIncludingTheHybrid) {
  struct Case {
    const char* label;
    std::vector<std::uint16_t> groups;
    bool reuse;
    std::uint16_t chosen;
  };
  const Case cases[] = {
      {"hybrid alone", {kGroupX25519MlKem768}, false, kGroupX25519MlKem768},
      {"x25519 alone", {kGroupX25519}, false, kGroupX25519},
      {"p256 alone", {kGroupSecp256r1}, false, kGroupSecp256r1},
      {"hybrid sharing the x25519 key",
       {kGroupX25519, kGroupX25519MlKem768},
       true,
       kGroupX25519MlKem768},
      {"hybrid with its own x25519 key",
       {kGroupX25519MlKem768, kGroupX25519},
       false,
       kGroupX25519MlKem768},
  };
  // 1 MiB, far above one record's 2^14-byte plaintext limit, so the data spans many records each
  // way.
  const std::string payload = Pattern(1 << 20, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestHelloOptions hello;
    hello.server_name = "example.test";
    hello.groups = c.groups;
    hello.hybrid_reuses_x25519 = c.reuse;
    HandshakeParams params = ClientParams(hello);
    // Bytes [39, 71) of the message are the 32-byte session id: 4 bytes of message header, 2 of
    // version, 32 of random, and 1 length byte.
    std::vector<std::uint8_t> sent_session_id(params.hello.message.begin() + 39,
                                              params.hello.message.begin() + 71);
    std::vector<std::uint16_t> seen_groups;
    std::vector<std::uint8_t> seen_session_id;
    std::string seen_name;
    ServerOptions options;
    // Records what the server parsed from the ClientHello, for the checks after the run.
    options.on_hello = [&](const ClientHelloView& ch) -> Result<ServerIdentity> {
      for (const KeyShareEntry& k : ch.fields.key_shares) seen_groups.push_back(k.group);
      seen_session_id.assign(ch.fields.session_id.begin(), ch.fields.session_id.end());
      seen_name = ch.fields.server_name;
      return Ed25519Identity();
    };
    net::io_context io;
    // Params are moved in; options are copied, so the lambda's references to this iteration's
    // locals stay valid.
    std::optional<Outcome> out = RunCo(io, RunPair(std::move(params), options, payload));
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->client) << out->client.error().message();
    ASSERT_TRUE(out->server) << out->server.error().message();
    EXPECT_EQ((*out->client)->info().group, c.chosen);
    EXPECT_EQ((*out->server)->info().group, c.chosen);
    EXPECT_EQ((*out->client)->info().server_hello, (*out->server)->info().server_hello);
    // The key shares must reach the server in the order the hello listed them.
    EXPECT_EQ(seen_groups, c.groups);
    EXPECT_EQ(seen_session_id, sent_session_id);
    EXPECT_EQ(seen_name, "example.test");
    EXPECT_EQ(Sha256(out->echoed), Sha256(payload));
  }
}

// An Ed25519 CertificateVerify the client did not offer, in a flight shaped like a server that
// imitates another: padded records, one message per record, a change_cipher_spec, then a run of
// empty application-data records before the data.
TEST(Tls13ServerTest, UnofferedEd25519AndOddRecordShapes) {
  // The same odd-shaped flight is run with the client accepting and refusing the unoffered Ed25519
  // signature.
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept);
    TestHelloOptions hello;
    hello.server_name = "example.test";
    hello.groups = {kGroupX25519MlKem768, kGroupX25519};
    // The list omits 0x0807, so the server's Ed25519 CertificateVerify is unoffered.
    hello.signature_algorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
    hello.alpn = {"h2", "http/1.1"};
    HandshakeParams params = ClientParams(hello);
    params.accept_unoffered_ed25519 = accept;
    ServerOptions options;
    options.on_hello = [](const ClientHelloView&) -> Result<ServerIdentity> {
      return Ed25519Identity();
    };
    // One message per record, 300 bytes of padding on each handshake record, then 40 empty records
    // after the handshake.
    options.coalesce_flight = false;
    options.handshake_record_padding = 300;
    options.empty_records_after_handshake = 40;
    // The server allows only 0x1302, which the client's info must report.
    options.cipher_suites = {0x1302};
    net::io_context io;
    std::optional<Outcome> out = RunCo(io, RunPair(std::move(params), options, "hello"));
    ASSERT_TRUE(out);
    if (accept) {
      ASSERT_TRUE(out->client) << out->client.error().message();
      // The client offered ALPN but the server selected nothing, so the client reports an empty
      // protocol.
      EXPECT_EQ((*out->client)->info().alpn, "");
      EXPECT_EQ((*out->client)->info().cipher_suite, 0x1302);
      EXPECT_EQ(out->echoed, "hello");
    } else {
      // On refusal the client names the scheme, and the server sees the client's illegal_parameter
      // alert as its own failure.
      ASSERT_FALSE(out->client);
      EXPECT_EQ(out->client.error().message(),
                "tls handshake: server used signature scheme 0x0807, which was not offered");
      ASSERT_FALSE(out->server);
      EXPECT_EQ(out->server.error().message(),
                "tls server handshake: remote error: illegal_parameter (47)");
    }
  }
}

// Reads until `want` bytes arrived (bounded by the stream's end).
net::awaitable<Result<std::string>> ReadExactly(Stream& s, std::size_t want) {
  std::string got;
  char buf[64];
  // Each read asks for at most the bytes still wanted, so nothing past `want` is taken from the
  // stream; the switch to raw depends on this.
  while (got.size() < want) {
    Result<std::size_t> n =
        co_await s.ReadSome(net::buffer(buf, std::min(sizeof(buf), want - got.size())));
    if (!n) co_return n.error();
    // At the stream's end the result may be shorter than `want`.
    if (*n == 0) break;
    got.append(buf, *n);
  }
  co_return got;
}

// The switch to direct copying: after a last record, each side writes raw bytes that the other
// reads raw, although they arrive together with (or right behind) that record.
TEST(Tls13ServerTest, SwitchToRawBothWays) {
  TestHelloOptions hello;
  hello.server_name = "example.test";
  ServerOptions options;
  options.on_hello = [](const ClientHelloView&) -> Result<ServerIdentity> {
    return Ed25519Identity();
  };
  auto run = [&]() -> net::awaitable<Result<std::string>> {
    using namespace net::experimental::awaitable_operators;
    Outcome out;
    co_await HandshakePair(ClientParams(hello), options, out);
    if (!out.client) co_return out.client.error();
    if (!out.server) co_return out.server.error();
    Tls13Stream& c = **out.client;
    Tls13Stream& s = **out.server;
    // Writes one command record, then raw bytes, reads exactly the peer's command through TLS, and
    // only then switches to raw reads for the peer's raw bytes.
    auto side = [](Tls13Stream& me, std::string cmd, std::string raw, std::size_t peer_cmd,
                   std::size_t peer_raw) -> net::awaitable<Result<std::string>> {
      if (auto w = co_await me.Write(net::buffer(cmd)); !w) co_return w.error();
      if (auto w = co_await me.WriteRaw(net::buffer(raw)); !w) co_return w.error();
      Result<std::string> got = co_await ReadExactly(me, peer_cmd);
      if (!got) co_return got.error();
      // The peer's raw bytes may already be buffered behind the command record; after the switch
      // they must come out unchanged.
      me.SwitchReadToRaw();
      Result<std::string> rest = co_await ReadExactly(me, peer_raw);
      if (!rest) co_return rest.error();
      co_return *got + "|" + *rest;
    };
    auto [from_server, from_client] =
        co_await (side(c, "cmd-up", "RAW-UP", 8, 8) && side(s, "cmd-down", "RAW-DOWN", 6, 6));
    if (!from_server) co_return from_server.error();
    if (!from_client) co_return from_client.error();
    co_return *from_server + " " + *from_client;
  };
  net::io_context io;
  std::optional<Result<std::string>> got = RunCo(io, run());
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().message();
  // The client's side read the server's strings and the server's side read the client's, joined as
  // "command|raw".
  EXPECT_EQ(**got, "cmd-down|RAW-DOWN cmd-up|RAW-UP");
}

}  // namespace
}  // namespace engine::tls13::testing
