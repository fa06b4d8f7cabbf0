#pragma once
// Browser ClientHello profiles ("fingerprint" in a node entry): which cipher suites, extensions,
// groups, key shares and extension bodies a hello carries, and in which order. BuildHello
// (hello_builder.h) turns a profile into the bytes of one connection's hello.
// Thread-safe: profiles are values; the per-process choices behind "random", "randomized" and
// "randomizednoalpn" are made once, on first lookup.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace engine::tls::fingerprint {

// The fingerprint name is not one we know. The message quotes the name.
inline constexpr base::ErrorKind ErrUnknownFingerprint{"unknown TLS fingerprint"};
// The profile only speaks TLS 1.2 ("360", "android"), and our client needs TLS 1.3.
inline constexpr base::ErrorKind ErrNoTls13{"fingerprint does not support TLS 1.3"};

// Where a GREASE value goes in a profile's lists. In `extensions` the first occurrence is the
// empty-bodied leading GREASE extension and the second the trailing one with body 00; in
// `key_shares` it is a one-byte share (00) under the group's GREASE value.
inline constexpr std::uint16_t kGrease = 0x0a0a;

// Extension codes with a meaning for the builder beyond their body.
inline constexpr std::uint16_t kExtPadding = 0x0015;
inline constexpr std::uint16_t kExtPreSharedKey = 0x0029;
inline constexpr std::uint16_t kExtEch = 0xfe0d;  // encrypted_client_hello, sent as GREASE

struct Profile {
  std::string name;  // the canonical lower-case name ("chrome", ...)
  bool tls13 = true;

  std::vector<std::uint16_t> cipher_suites;
  // Wire order (before permutation). padding (0015) means: apply the padding rule here.
  std::vector<std::uint16_t> extensions;
  std::vector<std::uint16_t> supported_groups;
  std::vector<std::uint16_t> key_shares;
  std::vector<std::uint16_t> supported_versions;
  std::vector<std::uint16_t> signature_algorithms;
  std::vector<std::uint16_t> delegated_credentials;    // body of 0022
  std::vector<std::uint16_t> certificate_compression;  // body of 001b
  std::vector<std::string> alpn;                       // body of 0010
  std::vector<std::string> alps;                       // body of 44cd / 4469
  std::vector<std::uint8_t> trust_anchors;             // body of ca34, as is
  // Sizes the GREASE ECH payload (tag included) is drawn from; fe0d in `extensions` needs them.
  std::vector<std::uint16_t> ech_payload_sizes;
  // HPKE AEAD ids the GREASE ECH draws one from per connection; empty means AES-128-GCM (0001).
  std::vector<std::uint16_t> ech_aeads;

  // Shuffle every extension except GREASE, padding and pre_shared_key on each connection.
  bool permute_extensions = false;
  // The hybrid X25519MLKEM768 share reuses the key of the standalone X25519 share.
  bool hybrid_reuses_x25519 = false;

  bool SupportsTls13() const { return tls13; }
};

// The profile for a node's `fingerprint` value, matched case-insensitively:
//   "" and "chrome"   current Chromium on this platform (156)
//   "firefox"         Firefox ESR 153      "safari"  Safari 26.3
//   "ios"             iOS 14 Safari        "edge"    Edge 85        "qq"  QQ Browser 11.1
//   "random"          one of the TLS 1.3 profiles above, picked once per process
//   "randomized", "randomizednoalpn"
//                     one synthetic hello shape per process (without ALPN for the second)
//   "360", "android"  TLS 1.2-only profiles: found, but SupportsTls13() is false
// Errors: ErrUnknownFingerprint.
base::Result<Profile> LookupProfile(std::string_view name);

}  // namespace engine::tls::fingerprint
