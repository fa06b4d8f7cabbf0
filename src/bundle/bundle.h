#pragma once
// The bundle: the signed document the control plane issues to one identity (its nodes, hints for
// other first-contact routes, entitlements, and a signed service notice and directory snapshot
// that carry signatures of their own), and its JSON record form.
//
// The record form is what the cache file (compact) and the export (indented) hold: members in
// record order, optional members left out when empty, lists that were never given written as
// null, and "<", ">", "&" written as \u escapes, inside service_notice too.
// Pure functions on plain values; thread-safe.
//
// Every record member has a default initialiser, so that a designated initialiser may name only
// the members it sets.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "bundle/directory.h"
#include "platform/json/json.h"

namespace bundle {

// A list that remembers whether it was given. An empty list that was never given (absent or null
// in the JSON it came from, or never filled in code) is written as null in the record form; a
// given empty list as []. Signed payloads write [] for both.
template <typename T>
struct List : std::vector<T> {
  using std::vector<T>::vector;
  List() = default;
  List(std::vector<T> v) : std::vector<T>(std::move(v)) {}  // NOLINT: implicit on purpose

  bool given = false;

  // True when the record form writes this list as null.
  bool is_null() const { return this->empty() && !given; }

  friend bool operator==(const List& a, const List& b) {
    return static_cast<const std::vector<T>&>(a) == static_cast<const std::vector<T>&>(b) &&
           a.is_null() == b.is_null();
  }
};

struct NodeEntry {
  std::string ID{};
  std::string Transport{};
  std::string Addr{};
  std::int64_t Port = 0;
  std::string UUID{};
  std::string SNI{};
  std::string Pubkey{};
  std::string ShortID{};
  std::string Flow{};
  std::string Fingerprint{};
  std::string Path{};          // omitted when empty
  std::string Host{};          // omitted when empty
  std::string SsMethod{};      // omitted when empty
  std::string SsPassword{};    // omitted when empty
  std::string StlsPassword{};  // omitted when empty
  std::string Password{};      // omitted when empty
  std::string TLSCert{};       // omitted when empty
  std::string Country{};       // carried and signed only

  friend bool operator==(const NodeEntry&, const NodeEntry&) = default;
};

// Carried, signed, cached and exported; not otherwise used by the client.
struct FirstContactHints {
  List<std::string> NextDnsttDomains{};
  List<std::string> DohResolvers{};
  // A JSON object, or nullopt when absent. Numbers are held as doubles (their text is the
  // shortest that reads back as the same double) and members sorted by name, as in a map.
  std::optional<platform::json::Value> Snowflake{};

  friend bool operator==(const FirstContactHints&, const FirstContactHints&) = default;
};

struct Entitlements {
  bool SplitEnabled = false;   // always written
  std::string Tier{};          // omitted when empty
  std::int64_t PaidUntil = 0;  // Unix seconds; omitted when 0

  friend bool operator==(const Entitlements&, const Entitlements&) = default;
};

// A bundle stays dialable this many seconds after its issue time.
inline constexpr std::int64_t DialableWindow = 259200;

struct Bundle {
  std::int64_t V = 0;    // first contact accepts only a higher one than before
  std::int64_t Iat = 0;  // Unix seconds
  std::int64_t Exp = 0;  // Unix seconds; decides dialability only when Iat <= 0
  std::string IdentityID{};
  std::int64_t DirectoryEpoch = 0;  // signed, otherwise not interpreted
  List<NodeEntry> Nodes{};
  FirstContactHints FirstContact{};
  std::optional<bundle::Entitlements> Entitlements{};  // not covered by the signature
  std::map<std::string, std::string> NodeTiers{};      // node id -> tier; not covered
  std::int64_t ZoneListVersion = 0;                    // not covered
  // The service_notice member's JSON text exactly as received (empty when absent or null). The
  // notice's payload is computed from this text, so it travels with the bundle as it is.
  std::string ServiceNoticeRaw{};
  std::optional<bundle::DirectorySnapshot>
      DirectorySnapshot{};  // not covered; signed by governance
  std::string Sig{};        // standard base64 of the Ed25519 signature over CanonicalPayload

  // The entitlements when present; otherwise split tunnelling enabled, no tier, PaidUntil 0.
  bundle::Entitlements EffectiveEntitlements() const;
  // The tier of node `node_id`, or the empty string.
  std::string NodeTier(std::string_view node_id) const;

  friend bool operator==(const Bundle&, const Bundle&) = default;
};

// Decodes one JSON object. Unknown members are ignored; absent members and members that are
// null leave the zero value; a member of the wrong type (including a fraction or an exponent
// where an integer belongs) is an error naming the member; so is text after the object.
// Strings that are not valid UTF-8 have each bad byte replaced by U+FFFD, so that the record
// form reads back to the same signed payload.
base::Result<Bundle> DecodeBundle(std::string_view text);

// The record form: compact with indent 0 (the cache file), else indented by `indent` spaces per
// level (the export). Fails only for a ServiceNoticeRaw that is not valid JSON.
base::Result<std::string> EncodeBundle(const Bundle& bundle, int indent = 0);

}  // namespace bundle
