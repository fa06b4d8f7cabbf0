#pragma once
// Reads a TLS ClientHello handshake message and computes its JA3 and JA4 fingerprints. Used to
// check the hellos we build against real browsers, and by test servers that must look inside a
// client's hello (SNI, key shares) before answering.
// Pure functions over bytes; thread-safe.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace engine::tls::fingerprint {

// The message is cut short, a length field disagrees with what it frames, an extension appears
// twice, or a decoded extension body is malformed. The message names the field.
inline constexpr base::ErrorKind ErrMalformedHello{"malformed ClientHello"};

struct HelloExtension {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> body;
};

struct HelloKeyShare {
  std::uint16_t group = 0;
  std::vector<std::uint8_t> key;
};

// Everything as on the wire, GREASE values included. The decoded lists are empty when their
// extension is absent; `server_name` is set only when SNI carries a host name.
struct ParsedClientHello {
  std::uint16_t legacy_version = 0;
  std::array<std::uint8_t, 32> random{};
  std::vector<std::uint8_t> session_id;
  std::vector<std::uint16_t> cipher_suites;
  std::vector<std::uint8_t> compression_methods;
  std::vector<HelloExtension> extensions;  // in wire order

  std::optional<std::string> server_name;
  std::vector<std::string> alpn;
  std::vector<std::uint16_t> supported_versions;
  std::vector<std::uint16_t> supported_groups;
  std::vector<std::uint8_t> ec_point_formats;
  std::vector<HelloKeyShare> key_shares;
  std::vector<std::uint16_t> signature_algorithms;

  // The extension of `type`, or nullptr.
  const HelloExtension* Find(std::uint16_t type) const;
};

// True for the RFC 8701 reserved values 0x?A?A with equal bytes.
constexpr bool IsGrease(std::uint16_t v) {
  return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff);
}

// Parses the handshake message: type 01, a 3-byte length, then the body, with nothing after it.
// Every length is checked against its frame; the bodies of server_name, ALPN, supported_versions,
// supported_groups, ec_point_formats, key_share and signature_algorithms are decoded and must be
// well formed. Other extension bodies are kept undecoded. Errors: ErrMalformedHello.
base::Result<ParsedClientHello> ParseClientHello(std::span<const std::uint8_t> message);

// The JA3 text "version,ciphers,extensions,groups,point formats" (decimal, GREASE removed).
// With `sort_extensions` the extension field is sorted, which makes the value stable for clients
// that permute their extensions.
std::string Ja3Text(const ParsedClientHello& hello, bool sort_extensions);
// MD5 of Ja3Text, 32 lower-case hex digits.
std::string Ja3(const ParsedClientHello& hello, bool sort_extensions);

// JA4 ("t13d1517h2_8daaf6152771_cb7bf5808d99") for a hello seen over TCP.
std::string Ja4(const ParsedClientHello& hello);
// JA4 with its two hashed parts written out (JA4_r): the sorted cipher list and the sorted
// extension list "_" signature algorithms, all as 4-digit hex joined with ",".
std::string Ja4Raw(const ParsedClientHello& hello);

// Parse, then fingerprint. Errors: ErrMalformedHello.
base::Result<std::string> Ja3(std::span<const std::uint8_t> message, bool sort_extensions);
base::Result<std::string> Ja4(std::span<const std::uint8_t> message);

}  // namespace engine::tls::fingerprint
