/*
 * Builds the fixed ClientHello profiles as values and maps a fingerprint name to one of them. Each
 * builder fills a fresh Profile with lists of 16-bit code points in wire order. A G entry marks a
 * GREASE slot as defined at kGrease. Some builders share the constant lists below or start from
 * another builder's result. LookupProfile lowercases the name and dispatches. The "random",
 * "randomized" and "randomizednoalpn" choices are computed once per process in function-local
 * statics, so every later lookup returns the same profile, or the same error.
 */
#include "engine/tls/fingerprint/profile.h"

#include <algorithm>
#include <initializer_list>

#include "base/strings.h"
#include "engine/tls/fingerprint/random.h"

namespace engine::tls::fingerprint {
namespace {

// Short alias so the lists below stay readable in wire order; each G marks a GREASE slot in the
// sense given at kGrease.
constexpr std::uint16_t G = kGrease;

// trust_anchors (draft trust-anchor-ids) as current Chromium sends it: 28 identifiers, fixed.
const std::vector<std::uint8_t> kChromiumTrustAnchors = {
    0x00, 0xb8, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x01, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x06, 0x05, 0x82,
    0xdf, 0x13, 0x02, 0x0d, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x0e, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x0f,
    0x05, 0x82, 0xdf, 0x13, 0x02, 0x12, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x13, 0x05, 0x82, 0xdf, 0x13,
    0x02, 0x14, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x07, 0x08, 0x83, 0x9a, 0x64, 0x8c,
    0x9b, 0x2d, 0x01, 0x08, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x09, 0x08, 0x83, 0x9a,
    0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x0a, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x0b, 0x08,
    0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x0c, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01,
    0x0d, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x12, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b,
    0x2d, 0x01, 0x13, 0x04, 0xd6, 0x79, 0x09, 0x01, 0x04, 0xd6, 0x79, 0x09, 0x04, 0x04, 0xd6, 0x79,
    0x09, 0x05, 0x04, 0xd6, 0x79, 0x09, 0x06, 0x04, 0xd6, 0x79, 0x09, 0x07, 0x04, 0xd6, 0x79, 0x09,
    0x08, 0x04, 0xd6, 0x79, 0x09, 0x0a, 0x04, 0xd6, 0x79, 0x09, 0x0b, 0x04, 0xd6, 0x79, 0x09, 0x0c,
    0x04, 0xd6, 0x79, 0x09, 0x0d, 0x04, 0xd6, 0x79, 0x09, 0x0f};

// GREASE ECH payload sizes, 16-byte tag included.
const std::vector<std::uint16_t> kChromiumEchSizes = {144, 176, 208, 240};

// Shared by Chrome() and Edge(). Assignment copies the vector into each profile, so changing one
// profile's list never affects the other.
const std::vector<std::uint16_t> kChromiumCiphers = {G,      0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f,
                                                     0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014,
                                                     0x009c, 0x009d, 0x002f, 0x0035};
// The classic signature list: Chrome() appends it after its own four entries, and Edge() uses it
// alone.
const std::vector<std::uint16_t> kChromiumSignatures = {0x0403, 0x0804, 0x0401, 0x0503,
                                                        0x0805, 0x0501, 0x0806, 0x0601};
// Safari 16 / iOS: note the deliberate duplicate 0805.
const std::vector<std::uint16_t> kAppleSignatures = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                                                     0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
// The ALPN offer of every named profile that sets alpn, and of Randomized when with_alpn is true.
const std::vector<std::string> kHttpAlpn = {"h2", "http/1.1"};

Profile Chrome() {
  Profile p;
  p.name = "chrome";
  p.cipher_suites = kChromiumCiphers;
  // Permuted on every connection; this order only fixes the set.
  p.extensions = {G,      0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0023, 0x0010, 0x0005, 0x000d,
                  0x0012, 0x0033, 0x002d, 0x002b, 0x001b, 0x44cd, 0xfe0d, 0xca34, G};
  // Key shares go out for the first three listed groups, GREASE included, so every share names a
  // group that is also offered.
  p.supported_groups = {G, 0x11ec, 0x001d, 0x0017, 0x0018};
  p.key_shares = {G, 0x11ec, 0x001d};
  p.supported_versions = {G, 0x0304, 0x0303};
  // GREASE, then ML-DSA-44/65/87, then the classic list.
  p.signature_algorithms = {G, 0x0904, 0x0905, 0x0906};
  // Appending keeps the four leading entries ahead of the shared classic list: 4 + 8 gives 12
  // entries in all.
  p.signature_algorithms.insert(p.signature_algorithms.end(), kChromiumSignatures.begin(),
                                kChromiumSignatures.end());
  p.certificate_compression = {0x0002};
  p.alpn = kHttpAlpn;
  p.alps = {"h2"};
  // Copied unchanged into the ca34 body; the bytes are already in wire form and are not parsed
  // here.
  p.trust_anchors = kChromiumTrustAnchors;
  // Since fe0d is in this profile's extension list, these sizes must not be left empty.
  p.ech_payload_sizes = kChromiumEchSizes;
  // Only Chrome() sets this, so only its listed extension order differs from the order on the
  // wire; the two G entries keep their places.
  p.permute_extensions = true;
  return p;
}

// No list here holds G, so this hello carries no GREASE. It is also the only profile listing 0022,
// whose body comes from delegated_credentials.
Profile Firefox() {
  Profile p;
  p.name = "firefox";
  p.cipher_suites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c,
                     0xc030, 0xc00a, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  p.extensions = {0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0023, 0x0010, 0x0005, 0x0022,
                  0x0012, 0x0033, 0x002b, 0x000d, 0x002d, 0x001c, 0x001b, 0xfe0d};
  p.supported_groups = {0x11ec, 0x001d, 0x0017, 0x0018, 0x0019, 0x0100, 0x0101};
  p.key_shares = {0x11ec, 0x001d, 0x0017};
  p.supported_versions = {0x0304, 0x0303};
  p.signature_algorithms = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806,
                            0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
  p.delegated_credentials = {0x0403, 0x0503, 0x0603, 0x0203};
  p.certificate_compression = {0x0001, 0x0002, 0x0003};
  p.alpn = kHttpAlpn;
  // A single size, so every connection's GREASE ECH payload is 239 bytes, tag included.
  p.ech_payload_sizes = {239};
  // AES-128-GCM or ChaCha20-Poly1305, chosen afresh for every connection.
  p.ech_aeads = {0x0001, 0x0003};
  p.hybrid_reuses_x25519 = true;
  return p;
}

Profile Safari() {
  Profile p;
  p.name = "safari";
  p.cipher_suites = {G,      0x1302, 0x1303, 0x1301, 0xc02c, 0xc02b, 0xcca9,
                     0xc030, 0xc02f, 0xcca8, 0xc00a, 0xc009, 0xc014, 0xc013,
                     0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  // No 0023 and no padding entry, unlike Edge(), so the padding rule has no place in this profile.
  p.extensions = {G,      0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0010, 0x0005,
                  0x000d, 0x0012, 0x0033, 0x002d, 0x002b, 0x001b, G};
  p.supported_groups = {G, 0x11ec, 0x001d, 0x0017, 0x0018, 0x0019};
  p.key_shares = {G, 0x11ec, 0x001d};
  p.supported_versions = {G, 0x0304, 0x0303};
  // kAppleSignatures without 0203, still with the doubled 0805; written out here rather than
  // shared.
  p.signature_algorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805,
                            0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  p.certificate_compression = {0x0001};
  p.alpn = kHttpAlpn;
  return p;
}

Profile Ios() {
  Profile p;
  p.name = "ios";
  p.cipher_suites = {G,      0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f,
                     0xcca8, 0xc024, 0xc023, 0xc00a, 0xc009, 0xc028, 0xc027, 0xc014, 0xc013,
                     0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  // kExtPadding comes last, after the trailing G. There is no 001b entry, which is why
  // certificate_compression is never set here.
  p.extensions = {G,      0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0010,     0x0005,
                  0x000d, 0x0012, 0x0033, 0x002d, 0x002b, G,      kExtPadding};
  // Only the G and 001d groups get key shares; unlike the other browser profiles, no 11ec group is
  // offered.
  p.supported_groups = {G, 0x001d, 0x0017, 0x0018, 0x0019};
  p.key_shares = {G, 0x001d};
  p.supported_versions = {G, 0x0304, 0x0303, 0x0302, 0x0301};
  p.signature_algorithms = kAppleSignatures;
  p.alpn = kHttpAlpn;
  return p;
}

// Shares Chrome()'s cipher suites and classic signatures, but not its 44cd, fe0d and ca34
// extensions, its G signature entry or its permutation. The wire order is therefore exactly the
// order listed.
Profile Edge() {
  Profile p;
  p.name = "edge";
  p.cipher_suites = kChromiumCiphers;
  p.extensions = {G,      0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0023, 0x0010,     0x0005,
                  0x000d, 0x0012, 0x0033, 0x002d, 0x002b, 0x001b, G,      kExtPadding};
  p.supported_groups = {G, 0x001d, 0x0017, 0x0018};
  p.key_shares = {G, 0x001d};
  p.supported_versions = {G, 0x0304, 0x0303, 0x0302, 0x0301};
  p.signature_algorithms = kChromiumSignatures;
  p.certificate_compression = {0x0002};
  p.alpn = kHttpAlpn;
  return p;
}

Profile Qq() {
  // Starts from Edge() and overrides only the name, the extension list and alps; every other
  // field, cipher suites and certificate compression included, is Edge's.
  Profile p = Edge();
  p.name = "qq";
  // ALPS under its old code point, just before the trailing GREASE extension.
  p.extensions = {G,      0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0023, 0x0010, 0x0005,
                  0x000d, 0x0012, 0x0033, 0x002d, 0x002b, 0x001b, 0x4469, G,      kExtPadding};
  // Needed because the 4469 entry above takes its body from alps, which Edge() leaves empty.
  p.alps = {"h2"};
  return p;
}

// Known by name so that choosing them is a deliberate error rather than a typo.
Profile Tls12Only(std::string name) {
  // Every list stays empty. Such a profile is only returned so that its name resolves with
  // SupportsTls13() false, and TlsClient::Create turns that into ErrNoTls13.
  Profile p;
  p.name = std::move(name);
  p.tls13 = false;
  return p;
}

// One synthetic hello shape: the TLS 1.3 suites in random order, then a random subset of TLS 1.2
// suites; random optional groups, key shares, signature schemes and extensions; everything
// shuffled. No GREASE. Padding stays last, where the padding rule expects it.
base::Result<Profile> Randomized(bool with_alpn) {
  // Draws are not checked one by one. A failed generator keeps returning zeros, which still yields
  // a well-formed shape, and the single check at the end turns that into an error.
  internal::Rng rng;
  Profile p;
  p.name = with_alpn ? "randomized" : "randomizednoalpn";

  p.cipher_suites = {0x1301, 0x1302, 0x1303};
  // All three suites are always present; only their order varies, one of 3! = 6.
  rng.Shuffle(p.cipher_suites);
  std::vector<std::uint16_t> tls12;
  for (std::uint16_t c : std::initializer_list<std::uint16_t>{
           0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc009, 0xc013, 0xc00a, 0xc014, 0x009c,
           0x009d, 0x002f, 0x0035}) {
    // Each of the 14 candidates is kept independently with probability 1/2; their listed order is
    // lost to the shuffle below.
    if (rng.Coin()) tls12.push_back(c);
  }
  // Guarantees at least one TLS 1.2 suite. All 14 coins come up false with probability 1 in 16384,
  // and always after a generator failure.
  if (tls12.empty()) tls12.push_back(0xc02f);
  rng.Shuffle(tls12);
  // The TLS 1.3 suites stay ahead of the TLS 1.2 ones, because each group is shuffled separately
  // and then concatenated.
  p.cipher_suites.insert(p.cipher_suites.end(), tls12.begin(), tls12.end());

  // Seven schemes are always offered and each of four more by coin, giving 7 to 11 entries before
  // the shuffle.
  p.signature_algorithms = {0x0403, 0x0401, 0x0503, 0x0501, 0x0201, 0x0601, 0x0804};
  for (std::uint16_t s : std::initializer_list<std::uint16_t>{0x0203, 0x0603, 0x0805, 0x0806}) {
    if (rng.Coin()) p.signature_algorithms.push_back(s);
  }
  rng.Shuffle(p.signature_algorithms);

  // One coin decides both the 11ec group and any 11ec share, so a share is never offered for an
  // absent group. Groups are not shuffled, so 11ec stays first when present.
  const bool hybrid = rng.Coin();
  if (hybrid) p.supported_groups.push_back(0x11ec);
  p.supported_groups.insert(p.supported_groups.end(), {0x001d, 0x0017, 0x0018});
  if (rng.Coin()) p.supported_groups.push_back(0x0019);
  if (hybrid && rng.Coin()) p.key_shares.push_back(0x11ec);
  // 001d always gets a share, so key_shares holds 1 to 3 entries and is never empty.
  p.key_shares.push_back(0x001d);
  if (rng.Coin()) p.key_shares.push_back(0x0017);

  // No G anywhere in this profile, so its hellos carry no GREASE; tls13 keeps its default of true.
  p.supported_versions = {0x0304, 0x0303};
  p.extensions = {0x0000, 0x0023, 0x000d, 0x000b, 0x000a, 0x0033, 0x002d, 0x002b};
  if (with_alpn) {
    // 0010 and 4469 are only added together with their bodies, and 4469 only alongside ALPN.
    // Without ALPN neither alpn nor alps is set.
    p.extensions.push_back(0x0010);
    p.alpn = kHttpAlpn;
    if (rng.Coin()) {
      p.extensions.push_back(0x4469);
      p.alps = {"h2"};
    }
  }
  // Each optional extension is an independent coin, so 8 to 14 entries are shuffled before padding
  // is added.
  for (std::uint16_t e : std::initializer_list<std::uint16_t>{0x0005, 0x0012, 0xff01, 0x0017}) {
    if (rng.Coin()) p.extensions.push_back(e);
  }
  rng.Shuffle(p.extensions);
  // Appended after the shuffle so that padding is always last; shuffling it in would move it.
  p.extensions.push_back(kExtPadding);

  // One check covers every draw above, because failed() stays set once any draw has failed.
  if (rng.failed()) return base::Error::Msg("randomized fingerprint: random generator failed");
  return p;
}

}  // namespace

base::Result<Profile> LookupProfile(std::string_view name) {
  // Names are compared after ASCII lowercasing, so "Chrome" and "CHROME" both match, while the
  // error below quotes the name as given.
  const std::string key = base::AsciiLower(name);
  if (key.empty() || key == "chrome") return Chrome();
  if (key == "firefox") return Firefox();
  if (key == "safari") return Safari();
  if (key == "ios") return Ios();
  if (key == "edge") return Edge();
  if (key == "qq") return Qq();
  // The lowered key becomes the profile's name, so these come back as "360" or "android".
  if (key == "360" || key == "android") return Tls12Only(key);
  if (key == "random") {
    // Magic statics: initialised once, thread-safe.
    static const Profile kPicked = [] {
      internal::Rng rng;
      // The draw is made before failure is checked. On generator failure index 0 is taken, so
      // "random" falls back to Chrome(). All six choices support TLS 1.3.
      const std::size_t i = rng.Below(6);
      Profile (*const kChoices[])() = {Chrome, Firefox, Safari, Ios, Edge, Qq};
      return kChoices[rng.failed() ? 0 : i]();
    }();
    // Every call returns a copy of the same profile for the life of the process.
    return kPicked;
  }
  if (key == "randomized") {
    // A Result is cached, so an error from the first lookup is returned to every later lookup as
    // well. The shape is drawn once per process, not once per connection.
    static const base::Result<Profile> kShape = Randomized(true);
    return kShape;
  }
  if (key == "randomizednoalpn") {
    static const base::Result<Profile> kShape = Randomized(false);
    return kShape;
  }
  // Any name not matched above ends here, whatever its case.
  return base::Error(ErrUnknownFingerprint, "unknown TLS fingerprint " + base::Quote(name));
}

}  // namespace engine::tls::fingerprint
