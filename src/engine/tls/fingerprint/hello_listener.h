#pragma once
// Test support for comparing our hellos with real browsers': a loopback listener that reads only
// the first TLS record of each connection and closes it, and views of a parsed hello that leave
// out the values a browser draws afresh on every connection (GREASE, key bytes).
// Thread-compatible.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/tls/fingerprint/client_hello.h"

namespace engine::tls::fingerprint {

class HelloListener {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // Listens on 127.0.0.1 on a port the system chooses; port() is 0 when that failed.
  HelloListener();
  ~HelloListener();
  HelloListener(const HelloListener&) = delete;
  HelloListener& operator=(const HelloListener&) = delete;

  int port() const { return port_; }

  // Accepts one connection and returns the handshake message inside its first record, or nullopt
  // on timeout, a short read or a first record that is not a handshake. The connection is closed
  // without an answer.
  std::optional<Bytes> ReadHello(int timeout_ms);

  // The 5-byte header of the record ReadHello read last.
  const Bytes& last_record_header() const { return record_header_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  Bytes record_header_;
};

// The list without GREASE values.
std::vector<std::uint16_t> NoGrease(const std::vector<std::uint16_t>& v);
// The extension types without GREASE, sorted: the set, for browsers that permute.
std::vector<std::uint16_t> SortedTypes(const ParsedClientHello& h);
// The extension types without GREASE, in wire order.
std::vector<std::uint16_t> WireTypes(const ParsedClientHello& h);
// (group, key length) of each key share, GREASE groups as kGrease.
std::vector<std::pair<std::uint16_t, std::size_t>> KeyShares(const ParsedClientHello& h);

// Those of `types` whose extension is missing from either hello or has another body there: for
// extensions that carry no per-connection values.
std::vector<std::uint16_t> DifferentBodies(const ParsedClientHello& a, const ParsedClientHello& b,
                                           const std::vector<std::uint16_t>& types);

// The fixed fields of a GREASE encrypted_client_hello (fe0d) body.
struct EchFields {
  std::uint8_t type = 0;  // 0: outer
  std::uint16_t kdf = 0;
  std::uint16_t aead = 0;
  std::uint16_t enc_length = 0;
  std::size_t payload_length = 0;  // tag included
};
// nullopt without the extension, or with a body too short for its fixed fields.
std::optional<EchFields> GreaseEch(const ParsedClientHello& h);

}  // namespace engine::tls::fingerprint
