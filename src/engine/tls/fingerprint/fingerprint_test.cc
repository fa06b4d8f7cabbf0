/*
 * Tests the hello builder, the key stock, profile lookup and the ClientHello parser against
 * per-profile tables and fixed fingerprint strings. Most tests go through Build, which looks up a
 * profile, calls BuildHello and parses the bytes back, so both the wire message and the
 * OfferedHello given to the handshake can be checked. Values chosen per connection, such as
 * GREASE, extension order, keys, random and session id, are compared across two builds instead of
 * being pinned, and GREASE is stripped before list comparisons. The parser tests assemble hellos
 * by hand with MakeHello to reach each malformed branch.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "engine/tls/fingerprint/client_hello.h"
#include "engine/tls/fingerprint/hello_builder.h"
#include "engine/tls/fingerprint/key_stock.h"
#include "engine/tls/fingerprint/profile.h"
#include "engine/tls/tls13/key_schedule.h"

namespace engine::tls::fingerprint {
namespace {

using Bytes = std::vector<std::uint8_t>;
using U16s = std::vector<std::uint16_t>;

// Reads two hex digits per byte; an odd final digit is dropped, and a non-hex pair makes stoul
// throw.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

U16s NoGrease(const U16s& v) {
  U16s out;
  for (std::uint16_t x : v) {
    if (!IsGrease(x)) out.push_back(x);
  }
  return out;
}

// Unlike the parser's helper of the same name, this one keeps GREASE types, so callers choose
// whether to strip them.
U16s ExtensionTypes(const ParsedClientHello& h) {
  U16s out;
  for (const HelloExtension& e : h.extensions) out.push_back(e.type);
  return out;
}

U16s Sorted(U16s v) {
  std::sort(v.begin(), v.end());
  return v;
}

// An empty `alpn` leaves the profile's own ALPN list in place, as the table test's expected {"h2",
// "http/1.1"} shows.
HelloParams Params(std::string server_name, std::vector<std::string> alpn = {}) {
  HelloParams p;
  p.server_name = std::move(server_name);
  p.alpn_override = std::move(alpn);
  return p;
}

// Both the OfferedHello given to the handshake and the same message parsed back, so tests can
// check that the two agree.
struct Built {
  tls13::OfferedHello offered;
  ParsedClientHello parsed;
};

// Uses EXPECT rather than ASSERT because the function returns a value. On failure it returns a
// partly empty Built, and callers then stop at their own ASSERT on empty extensions.
Built Build(std::string_view profile_name, HelloParams params) {
  Built b;
  base::Result<Profile> profile = LookupProfile(profile_name);
  EXPECT_TRUE(profile.has_value()) << profile_name;
  if (!profile) return b;
  base::Result<tls13::OfferedHello> hello = BuildHello(*profile, params);
  EXPECT_TRUE(hello.has_value()) << profile_name << ": " << hello.error().message();
  if (!hello) return b;
  b.offered = std::move(*hello);
  base::Result<ParsedClientHello> parsed = ParseClientHello(b.offered.message);
  EXPECT_TRUE(parsed.has_value()) << profile_name << ": " << parsed.error().message();
  if (parsed) b.parsed = std::move(*parsed);
  return b;
}

// The GREASE values of a hello (the key share repeats the group value), for telling hellos apart.
U16s GreaseValues(const ParsedClientHello& h) {
  U16s out;
  for (const U16s* list :
       {&h.cipher_suites, &h.supported_groups, &h.supported_versions, &h.signature_algorithms}) {
    for (std::uint16_t v : *list) {
      if (IsGrease(v)) out.push_back(v);
    }
  }
  for (const HelloExtension& e : h.extensions) {
    if (IsGrease(e.type)) out.push_back(e.type);
  }
  return out;
}

// A key share reduced to its group and key length, because the key bytes differ on every build.
struct KeyShareShape {
  std::uint16_t group;
  std::size_t size;
  bool operator==(const KeyShareShape&) const = default;
};

struct ProfileCase {
  std::string name;
  // server_name is the expected SNI as well as the input.
  std::string server_name;  // chosen so that padding profiles land in the padding range
  U16s ciphers;             // GREASE removed, wire order
  U16s extensions;          // GREASE removed; wire order, or sorted for permuting profiles
  U16s groups;
  // Non-GREASE shares in wire order, each as group and key length.
  std::vector<KeyShareShape> key_shares;
  U16s versions;
  U16s signatures;
  bool grease;            // GREASE in ciphers, groups, key share, versions, two extensions
  bool grease_signature;  // signature_algorithms also leads with GREASE
  bool permuted;
  bool padded;  // the hello is padded to 512 bytes
  // The allowed GREASE ECH payload sizes; an empty list means the ECH check is skipped.
  std::vector<std::uint16_t> ech_sizes;
  std::string ja4;  // empty: only checked for stability
};

// Shared by the chrome, edge and qq rows.
const U16s kChromiumCiphers = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                               0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const U16s kChromiumSignatures = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
const U16s kAppleSignatures = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                               0x0805, 0x0501, 0x0806, 0x0601, 0x0201};

// Columns in order: name, server_name, ciphers, extensions, groups, key_shares, versions,
// signatures, grease, grease_signature, permuted, padded, ech_sizes, ja4. Only chrome is permuted,
// so only its extension list is given sorted.
std::vector<ProfileCase> ProfileCases() {
  // 150 letters plus ".example.com" make a 162-character name, long enough to move qq's unpadded
  // length.
  const std::string long_name = std::string(150, 'a') + ".example.com";
  // Chrome sends these three signature algorithms ahead of the shared list, giving 11 in all.
  U16s chrome_sigs = {0x0904, 0x0905, 0x0906};
  chrome_sigs.insert(chrome_sigs.end(), kChromiumSignatures.begin(), kChromiumSignatures.end());
  return {
      {"chrome",
       "www.example.com",
       kChromiumCiphers,
       Sorted({0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0023, 0x0010, 0x0005, 0x000d, 0x0012,
               0x0033, 0x002d, 0x002b, 0x001b, 0x44cd, 0xfe0d, 0xca34}),
       {0x11ec, 0x001d, 0x0017, 0x0018},
       {{0x11ec, 1216}, {0x001d, 32}},
       {0x0304, 0x0303},
       chrome_sigs,
       true,
       true,
       true,
       false,
       {144, 176, 208, 240},
       "t13d1517h2_8daaf6152771_cb7bf5808d99"},
      {"firefox",
       "www.example.com",
       {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030, 0xc00a, 0xc013,
        0xc014, 0x009c, 0x009d, 0x002f, 0x0035},
       {0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0023, 0x0010, 0x0005, 0x0022, 0x0012, 0x0033,
        0x002b, 0x000d, 0x002d, 0x001c, 0x001b, 0xfe0d},
       {0x11ec, 0x001d, 0x0017, 0x0018, 0x0019, 0x0100, 0x0101},
       {{0x11ec, 1216}, {0x001d, 32}, {0x0017, 65}},
       {0x0304, 0x0303},
       {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201},
       false,
       false,
       false,
       false,
       {239},
       "t13d1617h2_86a278354501_3cbfd9057e0d"},
      {"safari",
       "www.example.com",
       {0x1302, 0x1303, 0x1301, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a,
        0xc009, 0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a},
       {0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0010, 0x0005, 0x000d, 0x0012, 0x0033, 0x002d,
        0x002b, 0x001b},
       {0x11ec, 0x001d, 0x0017, 0x0018, 0x0019},
       {{0x11ec, 1216}, {0x001d, 32}},
       {0x0304, 0x0303},
       {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201},
       true,
       false,
       false,
       false,
       {},
       ""},
      {"ios",
       "www.example.com",
       {0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8,
        0xc024, 0xc023, 0xc00a, 0xc009, 0xc028, 0xc027, 0xc014, 0xc013, 0x009d,
        0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a},
       {0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0010, 0x0005, 0x000d, 0x0012, 0x0033, 0x002d,
        0x002b, 0x0015},
       {0x001d, 0x0017, 0x0018, 0x0019},
       {{0x001d, 32}},
       {0x0304, 0x0303, 0x0302, 0x0301},
       kAppleSignatures,
       true,
       false,
       false,
       true,
       {},
       ""},
      {"edge",
       "www.example.com",
       kChromiumCiphers,
       {0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0023, 0x0010, 0x0005, 0x000d, 0x0012, 0x0033,
        0x002d, 0x002b, 0x001b, 0x0015},
       {0x001d, 0x0017, 0x0018},
       {{0x001d, 32}},
       {0x0304, 0x0303, 0x0302, 0x0301},
       kChromiumSignatures,
       true,
       false,
       false,
       true,
       {},
       ""},
      // A long name: the padding still brings the hello to exactly 512 bytes.
      {"qq",
       long_name,
       kChromiumCiphers,
       {0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0023, 0x0010, 0x0005, 0x000d, 0x0012, 0x0033,
        0x002d, 0x002b, 0x001b, 0x4469, 0x0015},
       {0x001d, 0x0017, 0x0018},
       {{0x001d, 32}},
       {0x0304, 0x0303, 0x0302, 0x0301},
       kChromiumSignatures,
       true,
       false,
       false,
       true,
       {},
       ""},
  };
}

// The HPKE AEAD id of a GREASE-ECH body.
std::uint16_t EchAead(const HelloExtension& ech) {
  // Bytes 3 and 4 of the body, after the 1-byte type and the 2-byte KDF.
  return static_cast<std::uint16_t>(ech.body[3] << 8 | ech.body[4]);
}

// Checks the GREASE-ECH body: outer type, HKDF-SHA256, AES-128-GCM or ChaCha20-Poly1305, config
// id, 32-byte enc and a payload of one of the profile's sizes.
void CheckEch(const HelloExtension& ech, const std::vector<std::uint16_t>& sizes) {
  // 42 bytes is the smallest possible body: type 1, KDF 2, AEAD 2, config id 1, enc length 2, enc
  // 32 and payload length 2.
  ASSERT_GE(ech.body.size(), 42u);
  EXPECT_EQ(Bytes(ech.body.begin(), ech.body.begin() + 3), (Bytes{0x00, 0x00, 0x01}));
  EXPECT_TRUE(EchAead(ech) == 0x0001 || EchAead(ech) == 0x0003) << EchAead(ech);
  EXPECT_EQ(Bytes(ech.body.begin() + 6, ech.body.begin() + 8), (Bytes{0x00, 0x20}));
  // The payload length sits at bytes 40 and 41, right after the 32-byte enc, and the payload must
  // fill the rest of the body exactly.
  const std::size_t payload = std::size_t{ech.body[40]} << 8 | ech.body[41];
  EXPECT_EQ(ech.body.size(), 42 + payload);
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), payload), sizes.end()) << payload;
}

// Each profile is built twice: `a` is checked against its table row, and `b` only has to differ
// from `a` in random values while keeping the same JA4.
TEST(BuildHelloTest, ProfilesMatchTheirTables) {
  for (const ProfileCase& c : ProfileCases()) {
    SCOPED_TRACE(c.name);
    const Built a = Build(c.name, Params(c.server_name));
    const Built b = Build(c.name, Params(c.server_name));
    const ParsedClientHello& h = a.parsed;
    ASSERT_FALSE(h.extensions.empty());

    EXPECT_EQ(h.legacy_version, 0x0303);
    EXPECT_EQ(h.session_id.size(), 32u);
    // A single null compression method.
    EXPECT_EQ(h.compression_methods, Bytes{0x00});
    EXPECT_EQ(h.server_name, c.server_name);
    EXPECT_EQ(NoGrease(h.cipher_suites), c.ciphers);
    const U16s types = NoGrease(ExtensionTypes(h));
    EXPECT_EQ(c.permuted ? Sorted(types) : types, c.extensions);
    EXPECT_EQ(NoGrease(h.supported_groups), c.groups);
    EXPECT_EQ(NoGrease(h.supported_versions), c.versions);
    EXPECT_EQ(NoGrease(h.signature_algorithms), c.signatures);
    EXPECT_EQ(h.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_EQ(h.ec_point_formats, Bytes{0x00});
    // A fresh build without a ticket carries neither pre_shared_key nor early_data.
    EXPECT_EQ(h.Find(kExtPreSharedKey), nullptr);
    EXPECT_EQ(h.Find(0x002a), nullptr);  // early_data

    std::vector<KeyShareShape> shares;
    for (const HelloKeyShare& s : h.key_shares) {
      if (!IsGrease(s.group)) shares.push_back({s.group, s.key.size()});
    }
    EXPECT_EQ(shares, c.key_shares);

    // What the handshake is told matches what the hello says.
    ASSERT_EQ(a.offered.key_shares.size(), shares.size());
    for (std::size_t i = 0, j = 0; i < h.key_shares.size(); ++i) {
      if (IsGrease(h.key_shares[i].group)) continue;
      const tls13::KeyShare& k = a.offered.key_shares[j++];
      EXPECT_EQ(k.group(), h.key_shares[i].group);
      EXPECT_TRUE(std::ranges::equal(k.public_bytes(), h.key_shares[i].key));
    }
    // The offered cipher and signature lists carry no GREASE, which is why they equal the table
    // rows as they are.
    EXPECT_EQ(a.offered.cipher_suites, c.ciphers);
    EXPECT_EQ(a.offered.signature_algorithms, c.signatures);
    EXPECT_EQ(a.offered.alpn, h.alpn);
    // The session id in the parsed hello must equal the bytes at kSessionIdOffset in the raw
    // message.
    EXPECT_TRUE(std::equal(h.session_id.begin(), h.session_id.end(),
                           a.offered.message.begin() + tls13::OfferedHello::kSessionIdOffset));

    if (c.grease) {
      EXPECT_TRUE(IsGrease(h.cipher_suites.front()));
      EXPECT_TRUE(IsGrease(h.supported_versions.front()));
      ASSERT_TRUE(IsGrease(h.supported_groups.front()));
      // The GREASE key share uses the same group value as the leading GREASE group and a single
      // zero byte as its key.
      EXPECT_EQ(h.key_shares.front().group, h.supported_groups.front());
      EXPECT_EQ(h.key_shares.front().key, Bytes{0x00});
      const HelloExtension& first = h.extensions.front();
      // In a padded hello the padding extension comes last, so the trailing GREASE extension is
      // the one before it.
      const HelloExtension& last = h.extensions[h.extensions.size() - (c.padded ? 2 : 1)];
      EXPECT_TRUE(IsGrease(first.type));
      EXPECT_TRUE(first.body.empty());
      EXPECT_TRUE(IsGrease(last.type));
      EXPECT_EQ(last.body, Bytes{0x00});
      EXPECT_NE(first.type, last.type);
      // Ciphers, groups, versions and two extensions give 5 GREASE values, and Chrome's leading
      // signature GREASE makes 6.
      EXPECT_EQ(GreaseValues(h).size(), c.grease_signature ? 6u : 5u);
      // Two builds must not repeat the same GREASE choices.
      EXPECT_NE(GreaseValues(h), GreaseValues(b.parsed));
    } else {
      EXPECT_TRUE(GreaseValues(h).empty());
    }
    EXPECT_EQ(c.grease_signature, IsGrease(h.signature_algorithms.front()));

    if (c.padded) {
      EXPECT_EQ(a.offered.message.size(), 512u);
      EXPECT_EQ(h.extensions.back().type, kExtPadding);
    }
    // The lookup runs even when ech_sizes is empty, but the extension is only required when the
    // row lists sizes.
    if (const HelloExtension* ech = h.Find(0xfe0d); !c.ech_sizes.empty()) {
      ASSERT_NE(ech, nullptr);
      CheckEch(*ech, c.ech_sizes);
    }

    // Fresh random, session id and keys each time; the same JA4.
    EXPECT_NE(h.random, b.parsed.random);
    EXPECT_NE(h.session_id, b.parsed.session_id);
    EXPECT_NE(h.key_shares.back().key, b.parsed.key_shares.back().key);
    EXPECT_EQ(Ja4(h), Ja4(b.parsed));
    if (!c.ja4.empty()) {
      EXPECT_EQ(Ja4(h), c.ja4);
    }
  }
}

TEST(BuildHelloTest, ChromePermutesEveryConnectionAndMatchesTheCapture) {
  std::set<U16s> orders;
  for (int i = 0; i < 8; ++i) {
    const Built b = Build("chrome", Params("www.example.com"));
    // Extension order with GREASE kept; more than one distinct order across eight builds shows
    // that the order is drawn per connection.
    orders.insert(ExtensionTypes(b.parsed));
    // Ja4Raw sorts ciphers and extensions, so it stays the same whatever the extension order.
    EXPECT_EQ(Ja4Raw(b.parsed),
              "t13d1517h2_002f,0035,009c,009d,1301,1302,1303,c013,c014,c02b,c02c,c02f,c030,cca8,"
              "cca9_0005,000a,000b,000d,0012,0017,001b,0023,002b,002d,0033,44cd,ca34,fe0d,ff01_"
              "0904,0905,0906,0403,0804,0401,0503,0805,0501,0806,0601");
    // With sort_extensions, JA3 is also stable across permutations.
    EXPECT_EQ(Ja3(b.parsed, true), "bd4930bd9b000ee684830e44bab76fdf");
  }
  EXPECT_GT(orders.size(), 1u);
}

// Firefox draws the GREASE ECH's AEAD for every connection; Chromium on a machine with AES
// instructions always sends AES-128-GCM.
TEST(BuildHelloTest, GreaseEchAeadPerProfile) {
  for (const auto& [name, want] : {std::pair{"firefox", std::set<std::uint16_t>{0x0001, 0x0003}},
                                   std::pair{"chrome", std::set<std::uint16_t>{0x0001}}}) {
    SCOPED_TRACE(name);
    std::set<std::uint16_t> seen;
    for (int i = 0; i < 40; ++i) {  // both values of a fair draw show up in 40 with near certainty
      const Built b = Build(name, Params("www.example.com"));
      const HelloExtension* ech = b.parsed.Find(0xfe0d);
      ASSERT_NE(ech, nullptr);
      seen.insert(EchAead(*ech));
    }
    // For firefox, the chance that a fair draw misses one of the two values in 40 tries is 2 ×
    // 2^-40; for chrome, only 0x0001 may ever appear.
    EXPECT_EQ(seen, want);
  }
}

TEST(BuildHelloTest, FirefoxReusesOneX25519KeyAndChromeDoesNot) {
  for (const auto& [name, reused] : {std::pair{"firefox", true}, std::pair{"chrome", false}}) {
    SCOPED_TRACE(name);
    const Built b = Build(name, Params("www.example.com"));
    const auto& shares = b.offered.key_shares;
    auto find = [&](std::uint16_t group) {
      return std::find_if(shares.begin(), shares.end(),
                          [&](const tls13::KeyShare& s) { return s.group() == group; });
    };
    ASSERT_NE(find(0x11ec), shares.end());
    ASSERT_NE(find(0x001d), shares.end());
    // The hybrid share's last 32 bytes are compared with the separate 0x001d share; firefox must
    // reuse one key there and chrome must not.
    const auto hybrid_x25519 = find(0x11ec)->public_bytes().last(32);
    EXPECT_EQ(std::ranges::equal(hybrid_x25519, find(0x001d)->public_bytes()), reused);
  }
  const Built firefox = Build("firefox", Params("www.example.com"));
  EXPECT_EQ(Ja3(firefox.parsed, false), "6447ab086255d194909d4013b1a89e87");
}

// Sets are made ahead in the background, a set goes to one taker only, and a take from an empty
// stock still gets fresh keys; the stock serves every profile of the same shape.
TEST(KeyStockTest, SetsAreMadeAheadAndNeverHandedOutTwice) {
  base::Result<Profile> chrome = LookupProfile("chrome");
  ASSERT_TRUE(chrome.has_value());
  // The test expects the stock to refill to exactly 2 ready sets, the number given here.
  KeyStock stock(2);
  std::set<Bytes> seen;
  auto take = [&] {
    base::Result<HelloKeys> keys = stock.Take(*chrome);
    ASSERT_TRUE(keys.has_value()) << keys.error().message();
    // shares has one slot per entry in the profile's key_share list, and the slot is empty where
    // that entry is GREASE.
    ASSERT_EQ(keys->shares.size(), chrome->key_shares.size());
    ASSERT_TRUE(keys->ech.has_value());
    for (std::size_t i = 0; i < keys->shares.size(); ++i) {
      ASSERT_EQ(keys->shares[i].has_value(), chrome->key_shares[i] != kGrease);
      if (keys->shares[i]) {
        EXPECT_EQ(keys->shares[i]->group(), chrome->key_shares[i]);
        const auto pub = keys->shares[i]->public_bytes();
        // Every public key, including the ECH key, goes into one set, so any key handed out twice,
        // within a take or across takes, fails the emplace.
        EXPECT_TRUE(seen.emplace(pub.begin(), pub.end()).second) << "a key was handed out twice";
      }
    }
    const auto ech = keys->ech->public_bytes();
    EXPECT_TRUE(seen.emplace(ech.begin(), ech.end()).second);
  };
  auto wait_full = [&] {
    // Waits at most 500 × 10 ms = 5 s for the background refill.
    for (int i = 0; i < 500 && stock.Ready(*chrome) < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(stock.Ready(*chrome), 2u);
  };
  // Seven takes in all: one on the empty stock, then in each round two from the refilled stock and
  // a third made on the spot.
  take();  // nothing stocked yet: made on the spot
  for (int round = 0; round < 2; ++round) {
    wait_full();
    for (int i = 0; i < 3; ++i) take();  // two from the stock, one made on the spot
  }
  wait_full();
  // Ready is keyed by the profile's shape, not its name: a renamed copy sees the same two sets,
  // while removing the ECH extension gives a shape with nothing stocked.
  Profile renamed = *chrome;
  renamed.name = "same shape";
  EXPECT_EQ(stock.Ready(renamed), 2u);
  Profile other = *chrome;
  other.extensions.erase(std::remove(other.extensions.begin(), other.extensions.end(), kExtEch),
                         other.extensions.end());
  EXPECT_EQ(stock.Ready(other), 0u);
}

TEST(BuildHelloTest, ServerNameAndAlpnParameters) {
  struct Case {
    std::string server_name;
    std::optional<std::string> sni;  // expected
  };
  // Empty names and IP literals, bracketed or not, produce no SNI, and a trailing dot is dropped
  // from the name that is sent.
  for (const Case& c : std::vector<Case>{{"", std::nullopt},
                                         {"127.0.0.1", std::nullopt},
                                         {"::1", std::nullopt},
                                         {"[2001:db8::1]", std::nullopt},
                                         {"www.example.com.", "www.example.com"},
                                         {"localhost", "localhost"}}) {
    SCOPED_TRACE(c.server_name);
    const Built b = Build("chrome", Params(c.server_name));
    EXPECT_EQ(b.parsed.server_name, c.sni);
    EXPECT_EQ(b.parsed.Find(0x0000) != nullptr, c.sni.has_value());
    // Without SNI, the JA4 flag changes from d to i and the extension count drops from 17 to 16.
    EXPECT_EQ(Ja4(b.parsed).substr(0, 10), c.sni ? "t13d1517h2" : "t13i1516h2");
  }

  const Built one = Build("chrome", Params("a.example", {"http/1.1"}));
  EXPECT_EQ(one.parsed.alpn, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(one.offered.alpn, std::vector<std::string>{"http/1.1"});
  // The last character of the only ALPN value becomes JA4's second ALPN letter, so "http/1.1"
  // gives h1.
  EXPECT_EQ(Ja4(one.parsed).substr(0, 10), "t13d1517h1");
  // A profile without ALPN does not grow one from the node's setting.
  const Built none = Build("randomizednoalpn", Params("a.example", {"h2"}));
  EXPECT_EQ(none.parsed.Find(0x0010), nullptr);
  EXPECT_TRUE(none.offered.alpn.empty());

  base::Result<Profile> chrome = LookupProfile("chrome");
  ASSERT_TRUE(chrome.has_value());
  struct Bad {
    HelloParams params;
    const base::ErrorKind* kind;
  };
  // Each bad input fails with its own error kind: a space in the name, a 254-character name, an
  // empty ALPN value, a 256-byte ALPN value, and seventy 255-byte ALPN values that make the hello
  // too large.
  for (const Bad& bad :
       std::vector<Bad>{{Params("exa mple.com"), &ErrBadServerName},
                        {Params(std::string(254, 'a')), &ErrBadServerName},
                        {Params("a.example", {""}), &ErrBadAlpn},
                        {Params("a.example", {std::string(256, 'x')}), &ErrBadAlpn},
                        {Params("a.example", std::vector<std::string>(70, std::string(255, 'x'))),
                         &ErrHelloTooLarge}}) {
    base::Result<tls13::OfferedHello> r = BuildHello(*chrome, bad.params);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(*bad.kind)) << r.error().message();
  }
}

TEST(BuildHelloTest, ResumptionOffer) {
  using Clock = tls13::SessionTicket::Clock;
  const Clock::time_point now = Clock::now();
  tls13::SessionTicket ticket;
  ticket.cipher_suite = tls13::kTlsAes256GcmSha384;  // a 48-byte binder
  ticket.psk = tls13::SecretBytes(std::vector<std::uint8_t>(48, 7));
  ticket.ticket = {0xde, 0xad, 0xbe, 0xef};
  ticket.age_add = 1000;
  ticket.lifetime = std::chrono::seconds(60);
  // The ticket was received 2.5 s ago with a 60 s lifetime.
  ticket.received = now - std::chrono::milliseconds(2500);

  struct Case {
    std::string profile;
    Clock::time_point at;
    bool offered;
  };
  // In the last case the ticket is 62.5 s old, past its lifetime, so no PSK is offered.
  for (const Case& c : std::vector<Case>{{"chrome", now, true},
                                         {"firefox", now, true},
                                         {"ios", now, true},  // padded: the padding counts it
                                         {"chrome", now + std::chrono::seconds(60), false}}) {
    SCOPED_TRACE(c.profile);
    HelloParams params = Params("a.example");
    params.resume = &ticket;
    params.now = c.at;
    const Built b = Build(c.profile, params);
    ASSERT_FALSE(b.parsed.extensions.empty());
    EXPECT_EQ(b.offered.psk.has_value(), c.offered);
    const HelloExtension* psk = b.parsed.Find(kExtPreSharedKey);
    ASSERT_EQ(psk != nullptr, c.offered);
    if (!c.offered) continue;
    // pre_shared_key must be the last extension even in the padded ios hello.
    EXPECT_EQ(b.parsed.extensions.back().type, kExtPreSharedKey);
    EXPECT_EQ(b.parsed.Find(0x002d)->body, (std::vector<std::uint8_t>{0x01, 0x01}));
    // identities: one, the ticket with its age (2500 ms) plus age_add; binders: one of 48 zeros.
    const std::vector<std::uint8_t> want = {0x00, 0x0a, 0x00, 0x04, 0xde, 0xad, 0xbe, 0xef,
                                            0x00, 0x00, 0x0d, 0xac, 0x00, 0x31, 0x30};
    ASSERT_EQ(psk->body.size(), want.size() + 48);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), psk->body.begin()));
    EXPECT_EQ(b.offered.psk->cipher_suite, tls13::kTlsAes256GcmSha384);
    const std::size_t length = b.offered.message.size();
    // When padding is present, it is sized with the PSK extension counted, so the hello still
    // totals 512 bytes.
    if (b.parsed.Find(kExtPadding) != nullptr) {
      EXPECT_EQ(length, 512u);
    }
  }
}

TEST(BuildHelloTest, PaddingRule) {
  // Walk the unpadded length through the range where padding applies by growing the name; every
  // hello in that range comes out at 512 bytes, or at unpadded + 5 just below 512.
  base::Result<Profile> edge = LookupProfile("edge");
  ASSERT_TRUE(edge.has_value());
  const Built plain = Build("edge", Params(""));  // no SNI: the shortest hello of the profile
  ASSERT_EQ(plain.parsed.extensions.back().type, kExtPadding);
  // The padding extension's 4-byte header plus its body.
  const std::size_t padding_size = plain.parsed.extensions.back().body.size() + 4;
  const std::size_t base = plain.offered.message.size() - padding_size;  // without SNI, padding
  for (std::size_t name = 1; name <= 253; ++name) {
    base::Result<tls13::OfferedHello> r = BuildHello(*edge, Params(std::string(name, 'a')));
    ASSERT_TRUE(r.has_value());
    // The 9 bytes are 2 for the extension type, 2 for its length, 2 for the list length, 1 for the
    // name type and 2 for the name length.
    const std::size_t unpadded = base + 9 + name;  // SNI: type, length, list length, name type
    const std::size_t size = r->message.size();
    // Below 508 the hello is padded up to exactly 512. From 508 to 511 the smallest padding
    // extension, a 4-byte header and one byte, gives unpadded + 5, so 510 becomes 515. From 512 on
    // there is no padding.
    if (unpadded < 508) {
      EXPECT_EQ(size, 512u) << name;
    } else if (unpadded < 512) {
      EXPECT_EQ(size, unpadded + 5) << name;
    } else {
      EXPECT_EQ(size, unpadded) << name;
    }
  }
}

TEST(LookupProfileTest, NamesAndErrors) {
  // The empty name and any letter case of "chrome" all resolve to the chrome profile.
  for (const char* name : {"", "chrome", "CHROME", "Chrome"}) {
    base::Result<Profile> p = LookupProfile(name);
    ASSERT_TRUE(p.has_value()) << name;
    EXPECT_EQ(p->name, "chrome");
  }
  for (const char* name : {"firefox", "safari", "ios", "edge", "qq", "FireFox"}) {
    base::Result<Profile> p = LookupProfile(name);
    ASSERT_TRUE(p.has_value()) << name;
    EXPECT_TRUE(p->SupportsTls13());
  }

  // These names resolve to profiles, but BuildHello refuses them with ErrNoTls13 and a fixed
  // message.
  for (const char* name : {"360", "android", "Android"}) {
    base::Result<Profile> p = LookupProfile(name);
    ASSERT_TRUE(p.has_value()) << name;
    EXPECT_FALSE(p->SupportsTls13());
    base::Result<tls13::OfferedHello> r = BuildHello(*p, Params("a.example"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrNoTls13));
    EXPECT_EQ(r.error().message(), "fingerprint does not support TLS 1.3");
  }

  base::Result<Profile> unknown = LookupProfile("netscape");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Is(ErrUnknownFingerprint));
  EXPECT_EQ(unknown.error().message(), "unknown TLS fingerprint \"netscape\"");
}

TEST(LookupProfileTest, RandomChoicesAreMadeOncePerProcess) {
  base::Result<Profile> first = LookupProfile("random");
  base::Result<Profile> again = LookupProfile("Random");
  ASSERT_TRUE(first.has_value() && again.has_value());
  // "random" picks once per process, so a second lookup, even with a different letter case,
  // returns the same profile.
  EXPECT_EQ(first->name, again->name);
  const std::set<std::string> modern = {"chrome", "firefox", "safari", "ios", "edge", "qq"};
  EXPECT_TRUE(modern.contains(first->name)) << first->name;

  for (const char* name : {"randomized", "randomizednoalpn"}) {
    SCOPED_TRACE(name);
    const bool alpn = std::string_view(name) == "randomized";
    base::Result<Profile> p = LookupProfile(name);
    base::Result<Profile> q = LookupProfile(name);
    ASSERT_TRUE(p.has_value() && q.has_value());
    // The randomized profiles are also fixed for the process: two lookups give the same lists.
    EXPECT_EQ(p->cipher_suites, q->cipher_suites);
    EXPECT_EQ(p->extensions, q->extensions);

    const Built b = Build(name, Params("www.example.com"));
    const ParsedClientHello& h = b.parsed;
    EXPECT_TRUE(GreaseValues(h).empty());
    // The first three cipher suites must be the three TLS 1.3 suites, in any order.
    ASSERT_GT(h.cipher_suites.size(), 3u);
    EXPECT_EQ(Sorted(U16s(h.cipher_suites.begin(), h.cipher_suites.begin() + 3)),
              (U16s{0x1301, 0x1302, 0x1303}));
    EXPECT_EQ(h.supported_versions, (U16s{0x0304, 0x0303}));
    EXPECT_EQ(h.Find(0x0010) != nullptr, alpn);
    EXPECT_TRUE(std::any_of(h.key_shares.begin(), h.key_shares.end(),
                            [](const HelloKeyShare& s) { return s.group == 0x001d; }));
    if (h.Find(kExtPadding) != nullptr) {
      EXPECT_EQ(b.offered.message.size(), 512u);
    }
    EXPECT_EQ(Ja4(h), Ja4(Build(name, Params("www.example.com")).parsed));
  }
}

TEST(FingerprintTest, ReproducesTheChrome133VectorStrings) {
  // The vector file is read from the source tree named by this variable, so the test fails when
  // the variable is missing.
  const char* root = std::getenv("VELN_TEST_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "VELN_TEST_SOURCE_DIR is not set";
  std::ifstream file(std::string(root) +
                     "/src/engine/tls/fingerprint/testdata/chrome133_hello.json");
  std::stringstream text;
  text << file.rdbuf();
  rapidjson::Document doc;
  doc.Parse(text.str().c_str());
  ASSERT_FALSE(doc.HasParseError());
  auto field = [&](const char* name) { return std::string(doc[name].GetString()); };

  base::Result<ParsedClientHello> h = ParseClientHello(FromHex(field("clienthello_handshake_hex")));
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(h->server_name, "www.example.com");
  EXPECT_EQ(Ja3Text(*h, false), field("ja3_string"));
  EXPECT_EQ(Ja3(*h, false), field("ja3_md5"));
  EXPECT_EQ(Ja4(*h), field("ja4"));
  // The middle and last parts of Ja4Raw must equal the vector's JA4 hash inputs, so a mismatch
  // shows which list differs.
  EXPECT_EQ(Ja4Raw(*h), "t13d1516h2_" + field("ja4_b_input") + "_" + field("ja4_c_input"));
}

// A hello assembled from raw extensions, for malformed cases.
Bytes MakeHello(const std::vector<std::pair<std::uint16_t, Bytes>>& extensions,
                const Bytes& trailer = {}) {
  // Body layout: legacy version, 32 random bytes, an empty session id, one cipher and null
  // compression, then the extension block and any trailer.
  Bytes body = {0x03, 0x03};
  body.insert(body.end(), 32, 0x11);                  // random
  body.push_back(0);                                  // empty session id
  body.insert(body.end(), {0x00, 0x02, 0x13, 0x01});  // one cipher
  body.insert(body.end(), {0x01, 0x00});              // null compression
  Bytes ext;
  for (const auto& [type, data] : extensions) {
    ext.insert(ext.end(), {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                           static_cast<std::uint8_t>(data.size() >> 8),
                           static_cast<std::uint8_t>(data.size())});
    ext.insert(ext.end(), data.begin(), data.end());
  }
  body.push_back(static_cast<std::uint8_t>(ext.size() >> 8));
  body.push_back(static_cast<std::uint8_t>(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  // The trailer lands after the extension block, which the parser must reject.
  body.insert(body.end(), trailer.begin(), trailer.end());
  // The top byte of the 3-byte handshake length is fixed at 0, so bodies must stay below 65536
  // bytes.
  Bytes msg = {0x01, 0x00, static_cast<std::uint8_t>(body.size() >> 8),
               static_cast<std::uint8_t>(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

TEST(ParseClientHelloTest, RejectsMalformedInput) {
  // A valid one-name SNI body; it parses on its own, so each malformed case below fails only for
  // its own defect.
  const Bytes sni = {0x00, 0x06, 0x00, 0x00, 0x03, 'a', '.', 'b'};
  ASSERT_TRUE(ParseClientHello(MakeHello({{0x0000, sni}})).has_value());

  struct Case {
    const char* what;
    Bytes message;
  };
  const std::vector<Case> cases = {
      {"extension twice", MakeHello({{0x0000, sni}, {0x0000, sni}})},
      {"bytes after extensions", MakeHello({{0x0000, sni}}, {0x00})},
      {"SNI list length", MakeHello({{0x0000, {0x00, 0x07, 0x00, 0x00, 0x03, 'a', '.', 'b'}}})},
      {"SNI name runs past its list", MakeHello({{0x0000, {0x00, 0x04, 0x00, 0x00, 0x03, 'a'}}})},
      {"empty ALPN protocol", MakeHello({{0x0010, {0x00, 0x01, 0x00}}})},
      {"odd supported_versions", MakeHello({{0x002b, {0x03, 0x03, 0x04, 0x03}}})},
      {"groups length", MakeHello({{0x000a, {0x00, 0x04, 0x00, 0x1d}}})},
      {"key share runs past its list",
       MakeHello({{0x0033, {0x00, 0x06, 0x00, 0x1d, 0x00, 0x20, 0x01, 0x02}}})},
      {"signature list trailing byte", MakeHello({{0x000d, {0x00, 0x02, 0x04, 0x03, 0x00}}})},
      {"not a ClientHello", Bytes{0x02, 0x00, 0x00, 0x00}},
      {"empty", Bytes{}},
  };
  for (const Case& c : cases) {
    base::Result<ParsedClientHello> r = ParseClientHello(c.message);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().Is(ErrMalformedHello)) << c.what;
  }

  // Every truncation of a real hello fails cleanly, and so does one extra byte.
  Bytes full = Build("firefox", Params("www.example.com")).offered.message;
  // Every prefix shorter than the full message fails, including the empty one, because some length
  // field always points past the end.
  for (std::size_t n = 0; n < full.size(); ++n) {
    EXPECT_FALSE(ParseClientHello(std::span(full).first(n)).has_value()) << n;
  }
  // One byte more than the message declares must fail as well.
  full.push_back(0);
  EXPECT_FALSE(ParseClientHello(full).has_value());
}

}  // namespace
}  // namespace engine::tls::fingerprint
