/*
 * Converts between a bundle's JSON text and the Bundle struct, in both directions. DecodeBundle
 * parses the text once. It then reads the top-level members through one MemberReader and hands the
 * nested ones to NodeFrom, HintsFrom, EntitlementsFrom and the snapshot reader. Failures are
 * recorded on the reader and come out through status() at the end, prefixed with "decode bundle".
 * EncodeBundle builds an ordered json::Object in the same record order and writes it with HTML
 * escaping. GenericFrom normalises the snowflake value, so writing it and reading it back gives
 * the same value.
 */
#include "bundle/bundle.h"

#include <cmath>
#include <utility>

#include "base/strings.h"
#include "bundle/record_json.h"

namespace bundle {

namespace json = platform::json;
using internal::MemberReader;

namespace {

// Snowflake values are held as a generic map would hold them: numbers as doubles, members sorted
// by name (the last of duplicate names wins), strings as valid UTF-8. Writing such a value and
// reading it back gives the same value, so a cached bundle keeps its signed payload.
base::Result<json::Value> GenericFrom(const json::Value& v) {
  // Recurses through the value. Each failure is wrapped with the element index or quoted member
  // name on the way out, so the error names the path to the bad value.
  switch (v.type()) {
    case json::Type::kNull:
    case json::Type::kBool:
      return v;
    case json::Type::kNumber: {
      // A number such as 1e400 converts to infinity, which a double can hold but JSON cannot write
      // back, so it is rejected below rather than stored.
      base::Result<double> d = json::ToDouble(v);
      if (!d) return d.error();
      if (!std::isfinite(*d))
        return base::Error::Msg("number " + v.number_text() + " out of range");
      return json::Value::Double(*d);
    }
    case json::Type::kString:
      // Bad bytes are replaced here on decode, so the text written later is already valid and
      // reads back unchanged.
      return json::Value::String(internal::ValidUtf8(v.as_string()));
    case json::Type::kArray: {
      json::Array out;
      out.reserve(v.as_array().size());
      for (const json::Value& e : v.as_array()) {
        base::Result<json::Value> g = GenericFrom(e);
        // out.size() is the index of the failing element, because every earlier element has
        // already been pushed.
        if (!g) return g.error().Wrap("element " + std::to_string(out.size()));
        out.push_back(std::move(*g));
      }
      return json::Value::MakeArray(std::move(out));
    }
    case json::Type::kObject: {
      // The std::map sorts members by name. insert_or_assign makes a later duplicate replace an
      // earlier one. That also happens when two keys differ only in bad bytes that ValidUtf8 turns
      // into the same text.
      std::map<std::string, json::Value> members;
      for (const auto& [key, value] : v.as_object()) {
        base::Result<json::Value> g = GenericFrom(value);
        if (!g) return g.error().Wrap("member " + base::Quote(key));
        members.insert_or_assign(internal::ValidUtf8(key), std::move(*g));
      }
      // The sorted members are moved into the ordered object type, keeping the map's name order.
      json::Object out(std::make_move_iterator(members.begin()),
                       std::make_move_iterator(members.end()));
      return json::Value::MakeObject(std::move(out));
    }
    // Only text produced in code is raw, never parsed input, so this case falls through to an
    // error.
    case json::Type::kRaw:
      break;
  }
  return base::Error::Msg("unexpected raw JSON");
}

// A null element yields a NodeEntry with every member at its zero value rather than an error. Any
// other non-object element is an error.
base::Result<NodeEntry> NodeFrom(const json::Value& v) {
  NodeEntry n;
  if (v.is_null()) return n;
  if (!v.is_object()) return internal::WrongType("an object", v);
  MemberReader r(v);
  r.String("id", n.ID);
  r.String("transport", n.Transport);
  r.String("addr", n.Addr);
  r.Int("port", n.Port);
  r.String("uuid", n.UUID);
  r.String("sni", n.SNI);
  r.String("pubkey", n.Pubkey);
  r.String("short_id", n.ShortID);
  r.String("flow", n.Flow);
  r.String("fingerprint", n.Fingerprint);
  r.String("path", n.Path);
  r.String("host", n.Host);
  r.String("ss_method", n.SsMethod);
  r.String("ss_password", n.SsPassword);
  r.String("stls_password", n.StlsPassword);
  r.String("password", n.Password);
  r.String("tls_cert", n.TLSCert);
  r.String("country", n.Country);
  // The reader collects failures from the reads above. Checking once here turns any bad member
  // into an error for the whole node.
  if (base::Result<void> st = r.status(); !st) return st.error();
  return n;
}

base::Result<FirstContactHints> HintsFrom(const json::Value& v) {
  FirstContactHints h;
  if (!v.is_object()) return internal::WrongType("an object", v);
  MemberReader r(v);
  // Passing the given flag lets the reader record whether the list was present. An absent list
  // then writes back as null and a given empty list as [].
  r.Strings("next_dnstt_domains", h.NextDnsttDomains, h.NextDnsttDomains.given);
  r.Strings("doh_resolvers", h.DohResolvers, h.DohResolvers.given);
  // Snowflake is checked by hand because it has to be an object of any shape, not a typed member.
  // It stays nullopt when absent, which the record form writes as null.
  if (const json::Value* s = r.Get("snowflake")) {
    if (!s->is_object()) {
      r.Fail("snowflake", internal::WrongType("an object", *s));
    } else if (base::Result<json::Value> g = GenericFrom(*s); !g) {
      r.Fail("snowflake", g.error());
    } else {
      h.Snowflake = std::move(*g);
    }
  }
  if (base::Result<void> st = r.status(); !st) return st.error();
  return h;
}

base::Result<Entitlements> EntitlementsFrom(const json::Value& v) {
  Entitlements e;
  if (!v.is_object()) return internal::WrongType("an object", v);
  MemberReader r(v);
  r.Bool("split_enabled", e.SplitEnabled);
  r.String("tier", e.Tier);
  r.Int("paid_until", e.PaidUntil);
  if (base::Result<void> st = r.status(); !st) return st.error();
  return e;
}

// A list that is empty and never given becomes null. A given empty list becomes [], so the record
// form keeps the two apart.
json::Value StringsToJson(const List<std::string>& list) {
  if (list.is_null()) return json::Value::Null();
  json::Array a;
  for (const std::string& s : list) a.push_back(json::Value::String(s));
  return json::Value::MakeArray(std::move(a));
}

// Members are written in record order, not sorted. The seven optional members are left out when
// empty, while country, written last, is always present.
json::Value NodeToJson(const NodeEntry& n) {
  json::Object o;
  auto always = [&o](std::string_view name, const std::string& s) {
    o.emplace_back(std::string(name), json::Value::String(s));
  };
  auto unless_empty = [&o](std::string_view name, const std::string& s) {
    if (!s.empty()) o.emplace_back(std::string(name), json::Value::String(s));
  };
  always("id", n.ID);
  always("transport", n.Transport);
  always("addr", n.Addr);
  o.emplace_back("port", json::Value::Int(n.Port));
  always("uuid", n.UUID);
  always("sni", n.SNI);
  always("pubkey", n.Pubkey);
  always("short_id", n.ShortID);
  always("flow", n.Flow);
  always("fingerprint", n.Fingerprint);
  unless_empty("path", n.Path);
  unless_empty("host", n.Host);
  unless_empty("ss_method", n.SsMethod);
  unless_empty("ss_password", n.SsPassword);
  unless_empty("stls_password", n.StlsPassword);
  unless_empty("password", n.Password);
  unless_empty("tls_cert", n.TLSCert);
  always("country", n.Country);
  return json::Value::MakeObject(std::move(o));
}

}  // namespace

Entitlements Bundle::EffectiveEntitlements() const {
  // An absent entitlements member enables split tunnelling. It does not fall back to the struct's
  // own default of false.
  if (Entitlements) return *Entitlements;
  return bundle::Entitlements{.SplitEnabled = true, .Tier = "", .PaidUntil = 0};
}

std::string Bundle::NodeTier(std::string_view node_id) const {
  // A std::string is built for the lookup because the map's key comparison takes std::string.
  auto it = NodeTiers.find(std::string(node_id));
  return it == NodeTiers.end() ? std::string() : it->second;
}

base::Result<Bundle> DecodeBundle(std::string_view text) {
  base::Result<json::Value> doc = json::Parse(text);
  if (!doc) return doc.error().Wrap("decode bundle");
  // A top-level array or scalar is rejected here, before any member is read.
  if (!doc->is_object()) return internal::WrongType("an object", *doc).Wrap("decode bundle");

  Bundle b;
  MemberReader r(*doc);
  r.Int("v", b.V);
  r.Int("iat", b.Iat);
  r.Int("exp", b.Exp);
  r.String("identity_id", b.IdentityID);
  r.Int("directory_epoch", b.DirectoryEpoch);
  if (const json::Value* nodes = r.Get("nodes")) {
    if (!nodes->is_array()) {
      r.Fail("nodes", internal::WrongType("an array", *nodes));
    } else {
      // Set before the loop so that "nodes":[] counts as given and writes back as [] rather than
      // null.
      b.Nodes.given = true;
      for (const json::Value& e : nodes->as_array()) {
        base::Result<NodeEntry> n = NodeFrom(e);
        if (!n) {
          // Decoding stops at the first bad node. For [{},{"port":"x"}], one node has been pushed
          // when element 1 fails, so the error says "element 1".
          r.Fail("nodes", n.error().Wrap("element " + std::to_string(b.Nodes.size())));
          break;
        }
        b.Nodes.push_back(std::move(*n));
      }
    }
  }
  // A null first_contact decodes without error (see the null-member test), so Get must skip nulls
  // here, since HintsFrom itself rejects anything but an object.
  if (const json::Value* hints = r.Get("first_contact")) {
    base::Result<FirstContactHints> h = HintsFrom(*hints);
    if (h) {
      b.FirstContact = std::move(*h);
    } else {
      r.Fail("first_contact", h.error());
    }
  }
  if (const json::Value* ent = r.Get("entitlements")) {
    base::Result<Entitlements> e = EntitlementsFrom(*ent);
    if (e) {
      b.Entitlements = *e;
    } else {
      r.Fail("entitlements", e.error());
    }
  }
  r.StringMap("node_tiers", b.NodeTiers);
  r.Int("zone_list_version", b.ZoneListVersion);
  // A null notice passes this test as absent, so ServiceNoticeRaw stays empty and encoding leaves
  // the member out.
  if (r.Get("service_notice") != nullptr) {
    // The document parsed, so the member's source text is there; it is kept byte for byte.
    b.ServiceNoticeRaw = std::string(json::RawMember(text, "service_notice").value_or(""));
  }
  if (const json::Value* snap = r.Get("directory_snapshot")) {
    base::Result<DirectorySnapshot> s = internal::SnapshotFromJson(*snap);
    if (s) {
      b.DirectorySnapshot = std::move(*s);
    } else {
      r.Fail("directory_snapshot", s.error());
    }
  }
  // Sig is read last, but where it sits in the text does not matter to the reader.
  r.String("sig", b.Sig);
  // All members have been attempted. Only now does a recorded failure replace the bundle.
  if (base::Result<void> st = r.status(); !st) return st.error().Wrap("decode bundle");
  return b;
}

base::Result<std::string> EncodeBundle(const Bundle& b, int indent) {
  // Member order in o is the record order. The fuzzer needs writing, decoding and writing again to
  // give identical text, so this order and the decoder must agree.
  json::Object o;
  o.emplace_back("v", json::Value::Int(b.V));
  o.emplace_back("iat", json::Value::Int(b.Iat));
  o.emplace_back("exp", json::Value::Int(b.Exp));
  o.emplace_back("identity_id", json::Value::String(b.IdentityID));
  o.emplace_back("directory_epoch", json::Value::Int(b.DirectoryEpoch));
  if (b.Nodes.is_null()) {
    o.emplace_back("nodes", json::Value::Null());
  } else {
    json::Array nodes;
    for (const NodeEntry& n : b.Nodes) nodes.push_back(NodeToJson(n));
    o.emplace_back("nodes", json::Value::MakeArray(std::move(nodes)));
  }
  // first_contact is always written, even with nothing in it, as an object of two lists (possibly
  // null) and a snowflake (possibly null).
  o.emplace_back("first_contact",
                 json::Value::MakeObject({
                     {"next_dnstt_domains", StringsToJson(b.FirstContact.NextDnsttDomains)},
                     {"doh_resolvers", StringsToJson(b.FirstContact.DohResolvers)},
                     {"snowflake", b.FirstContact.Snowflake.value_or(json::Value::Null())},
                 }));
  // Absent entitlements are left out entirely. Present ones always carry split_enabled, so
  // decoding them gives back a present value equal to the original.
  if (b.Entitlements) {
    json::Object e;
    e.emplace_back("split_enabled", json::Value::Bool(b.Entitlements->SplitEnabled));
    if (!b.Entitlements->Tier.empty()) {
      e.emplace_back("tier", json::Value::String(b.Entitlements->Tier));
    }
    if (b.Entitlements->PaidUntil != 0) {
      e.emplace_back("paid_until", json::Value::Int(b.Entitlements->PaidUntil));
    }
    o.emplace_back("entitlements", json::Value::MakeObject(std::move(e)));
  }
  // NodeTiers is a std::map, so ids come out sorted, whatever order they were inserted in.
  if (!b.NodeTiers.empty()) {
    json::Object tiers;
    for (const auto& [id, tier] : b.NodeTiers) tiers.emplace_back(id, json::Value::String(tier));
    o.emplace_back("node_tiers", json::Value::MakeObject(std::move(tiers)));
  }
  // A zero version is left out, and decoding an absent member gives 0 again, so the value
  // round-trips.
  if (b.ZoneListVersion != 0) {
    o.emplace_back("zone_list_version", json::Value::Int(b.ZoneListVersion));
  }
  if (!b.ServiceNoticeRaw.empty()) {
    // A raw value is written back as it stands, so it must be JSON; one that came from
    // DecodeBundle always is.
    if (base::Result<json::Value> check = json::Parse(b.ServiceNoticeRaw); !check) {
      return check.error().Wrap("encode bundle: service_notice");
    }
    // Written raw, so the writer's HTML escaping and indentation still apply to it (see the
    // escaping and indented-export tests).
    o.emplace_back("service_notice", json::Value::Raw(b.ServiceNoticeRaw));
  }
  if (b.DirectorySnapshot) {
    o.emplace_back("directory_snapshot", internal::SnapshotToJson(*b.DirectorySnapshot));
  }
  o.emplace_back("sig", json::Value::String(b.Sig));
  return json::Write(json::Value::MakeObject(std::move(o)),
                     {.escape_html = true, .indent = indent});
}

}  // namespace bundle
