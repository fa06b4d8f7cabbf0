// The client handshake and record layer against this module's test server, joined in memory,
// with randomness made deterministic: the input acts on the protected part of the handshake and
// on the connection after it, with valid keys. The first byte chooses what the rest is:
//   even: the server's encrypted flight, replacing EncryptedExtensions, Certificate,
//         CertificateVerify and Finished as handshake messages (so the client parses them and
//         then, at the latest, refuses the Finished);
//   odd:  records the server sends after a valid handshake, each a content type, a two-byte
//         length and that many bytes of plaintext (KeyUpdate, NewSessionTicket, application
//         data, alerts, anything), which the client reads until an error or the end.
// Nothing may crash or hang.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/core/testing/pipe.h"
#include "engine/tls/tls13/client.h"
#include "engine/tls/tls13/testing/fixed_random.h"
#include "engine/tls/tls13/testing/server.h"
#include "engine/tls/tls13/testing/test_hello.h"

namespace tls13 = engine::tls13;
namespace net = boost::asio;
using tls13::testing::FixedRandom;

namespace {

struct Fixture {
  tls13::testing::ServerIdentity identity;
};

const Fixture& Shared() {
  static const Fixture* f = [] {
    FixedRandom::Install();
    FixedRandom::Restart();
    auto key = tls13::testing::GenerateKey("ed25519");
    if (!key) __builtin_trap();
    auto cert = tls13::testing::MakeSelfSigned(key->get());
    if (!cert) __builtin_trap();
    return new Fixture{tls13::testing::ServerIdentity{{cert->der}, *key}};
  }();
  return *f;
}

// [type][len hi][len lo][bytes]... as records; a short tail is one record of what is left.
std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> Records(
    std::span<const std::uint8_t> in) {
  std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> out;
  while (!in.empty() && out.size() < 64) {
    const std::uint8_t type = in[0];
    std::size_t len = in.size() >= 3 ? (std::size_t{in[1]} << 8 | in[2]) : 0;
    in = in.subspan(std::min<std::size_t>(3, in.size()));
    len = std::min(len, in.size());
    const std::span<const std::uint8_t> body = in.first(len);
    out.emplace_back(type, std::vector<std::uint8_t>(body.begin(), body.end()));
    in = in.subspan(len);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Fixture& fixture = Shared();
  FixedRandom::Restart();
  const std::span<const std::uint8_t> rest(data + 1, size - 1);

  tls13::testing::ServerOptions server;
  server.on_hello =
      [&](const tls13::testing::ClientHelloView&) -> base::Result<tls13::testing::ServerIdentity> {
    return fixture.identity;
  };
  server.groups = {tls13::kGroupX25519};
  if (data[0] % 2 == 0) {
    server.rewrite_flight = [rest](std::vector<std::vector<std::uint8_t>>& flight) {
      flight.assign(1, std::vector<std::uint8_t>(rest.begin(), rest.end()));
    };
  } else {
    server.after_handshake = Records(rest);
  }

  tls13::testing::TestHelloOptions hello;
  hello.server_name = "localhost";
  auto offered = tls13::testing::BuildTestHello(hello);
  if (!offered) __builtin_trap();
  tls13::HandshakeParams params;
  params.hello = std::move(*offered);
  params.verify_chain = [](std::span<const std::vector<std::uint8_t>>) -> base::Result<void> {
    return {};
  };

  net::io_context io;
  auto [client_end, server_end] = engine::testing::MakePipe(io.get_executor());
  net::co_spawn(
      io,
      [&, s = std::move(server_end)]() mutable -> net::awaitable<void> {
        auto conn = co_await tls13::testing::ServerHandshake(std::move(s), std::move(server));
        if (conn) (*conn)->Close();
      },
      net::detached);
  net::co_spawn(
      io,
      [&, c = std::move(client_end)]() mutable -> net::awaitable<void> {
        auto conn = co_await tls13::Handshake(std::move(c), std::move(params));
        if (!conn) co_return;
        std::vector<char> buf(1 << 14);
        for (int i = 0; i < 256; ++i) {
          auto n = co_await (*conn)->ReadSome(net::buffer(buf));
          if (!n || *n == 0) break;
        }
        (*conn)->Close();
      },
      net::detached);
  // Runs until both ends wait for each other or are done: in memory, nothing else can wake them.
  while (io.poll() > 0) {
  }
  return 0;
}
