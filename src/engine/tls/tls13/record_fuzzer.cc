// Plays arbitrary bytes as a server's answer to the client handshake (split into reads at points
// taken from the input), and opens them as protected records under a fixed key. Nothing may crash
// or hang; every outcome is an error or a finished read.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/core/testing/scripted_stream.h"
#include "engine/tls/tls13/client.h"
#include "engine/tls/tls13/record.h"

namespace tls13 = engine::tls13;
namespace net = boost::asio;

namespace {

tls13::OfferedHello MinimalHello() {
  // ClientHello body: version, random, 32-byte session id, one suite, null compression, and the
  // supported_versions and key_share extensions; the key share is filled in below.
  tls13::OfferedHello hello;
  auto share = tls13::KeyShare::Generate(tls13::kGroupX25519);
  if (!share) __builtin_trap();
  std::vector<std::uint8_t> body = {0x03, 0x03};
  body.insert(body.end(), 32, 0x11);
  body.push_back(32);
  body.insert(body.end(), 32, 0x22);
  body.insert(body.end(), {0x00, 0x02, 0x13, 0x01, 0x01, 0x00});
  std::vector<std::uint8_t> ext = {0x00, 0x2b, 0x00, 0x03, 0x02, 0x03, 0x04, 0x00, 0x33,
                                   0x00, 0x26, 0x00, 0x24, 0x00, 0x1d, 0x00, 0x20};
  ext.insert(ext.end(), share->public_bytes().begin(), share->public_bytes().end());
  body.push_back(static_cast<std::uint8_t>(ext.size() >> 8));
  body.push_back(static_cast<std::uint8_t>(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  hello.message = {0x01, 0x00, static_cast<std::uint8_t>(body.size() >> 8),
                   static_cast<std::uint8_t>(body.size())};
  hello.message.insert(hello.message.end(), body.begin(), body.end());
  hello.key_shares.push_back(std::move(*share));
  hello.cipher_suites = {0x1301};
  hello.signature_algorithms = {0x0403, 0x0807};
  return hello;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto chunks = engine::testing::ScriptedStream::Split(bytes, 1 + data[0] % 32);

  net::io_context io;
  tls13::HandshakeParams params;
  params.hello = MinimalHello();
  params.verify_chain = [](std::span<const std::vector<std::uint8_t>>) -> base::Result<void> {
    return {};
  };
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        auto s = co_await tls13::Handshake(
            std::make_unique<engine::testing::ScriptedStream>(std::move(chunks)),
            std::move(params));
        (void)s;
      },
      net::detached);
  io.run();

  // The same bytes as one protected record under a fixed key.
  static const std::vector<std::uint8_t> kSecret(32, 0x42);
  tls13::RecordCipher cipher;
  if (!cipher.Init(*tls13::FindCipherSuite(0x1301), kSecret)) __builtin_trap();
  std::vector<std::uint8_t> record(
      data, data + std::min(size, tls13::kRecordHeaderSize + tls13::kMaxCiphertext));
  (void)cipher.Open(record);
  return 0;
}
