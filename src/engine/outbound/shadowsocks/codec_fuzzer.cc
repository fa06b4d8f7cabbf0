// Feeds hostile bytes to the Shadowsocks readers of both sides and every method family: raw
// input (which rarely authenticates), and a stream sealed from the input's own pieces with one
// byte flipped where the input says, so that the paths behind the AEAD (lengths, headers) are
// reached too. Also parses the input as a SOCKS address. Nothing may crash; no plaintext may
// exceed its input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/core/socks_address.h"
#include "engine/outbound/shadowsocks/codec.h"

namespace ss = engine::outbound::shadowsocks;

namespace {

void ReadAll(ss::Reader& reader, std::vector<std::uint8_t> in) {
  std::size_t pos = 0;
  std::size_t plain = 0;
  for (;;) {
    auto step = reader.Next(std::span<std::uint8_t>(in).subspan(pos));
    if (!step || step->consumed == 0) break;
    pos += step->consumed;
    plain += step->plain.size();
  }
  if (plain > in.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static const char* const kMethods[] = {"aes-128-gcm", "chacha20-ietf-poly1305",
                                         "2022-blake3-aes-128-gcm"};
  const ss::Method& method = **ss::LookupMethod(kMethods[data[0] % 3]);
  const bool requests = (data[0] & 0x80) != 0;
  const std::size_t flip = static_cast<std::size_t>(data[1]) | static_cast<std::size_t>(data[2])
                                                                   << 8;
  const std::span<const std::uint8_t> in(data + 3, size - 3);
  (void)engine::ParseSocksAddress(in);

  const std::vector<std::uint8_t> key(method.key_size, 0x42);
  ss::Reader::Options options;
  options.requests = requests;
  options.now_unix = [] { return std::int64_t{1700000000}; };
  ss::Reader raw(method, key, options);
  ReadAll(raw, std::vector<std::uint8_t>(in.begin(), in.end()));

  // A sealed request stream: the input split into a header and chunks.
  const std::vector<std::uint8_t> salt(method.key_size, 0x24);
  auto writer = ss::Writer::Create(method, key, salt);
  if (!writer) return 0;
  ss::Bytes stream;
  const std::size_t head = in.empty() ? 0 : in[0] % (in.size() + 1);
  const std::vector<std::uint8_t> padding(1, 0);
  if (!writer->RequestHeader(engine::Destination::Name("a", 1), in.first(head), 1700000000, padding,
                             stream)) {
    return 0;
  }
  (void)writer->Chunks(in.subspan(head), stream);
  if (!stream.empty() && flip < stream.size() * 4) stream[flip % stream.size()] ^= 0x01;
  ss::Reader::Options server;
  server.requests = true;
  server.now_unix = [] { return std::int64_t{1700000000}; };
  ss::Reader sealed(method, key, server);
  ReadAll(sealed, std::move(stream));
  return 0;
}
