/*
 * Builds the JSON tree that a bundle's signature covers and writes it as canonical text.
 * CanonicalPayload calls canonicalMap, which calls nodeMap for each node and strSlice for the two
 * first-contact lists, then hands the tree to the canonical writer. Only what is placed in this
 * tree is signed. Changing what is written here changes the bytes that existing signatures were
 * made over.
 */
#include "bundle/canonical.h"

#include <utility>

namespace bundle {

namespace json = platform::json;

namespace {

// Lists are signed as [] whether absent or empty.
json::Value strSlice(const std::vector<std::string>& list) {
  json::Array a;
  for (const std::string& s : list) a.push_back(json::Value::String(s));
  return json::Value::MakeArray(std::move(a));
}

json::Value nodeMap(const NodeEntry& n) {
  json::Object o = {
      {"id", json::Value::String(n.ID)},
      {"transport", json::Value::String(n.Transport)},
      {"addr", json::Value::String(n.Addr)},
      {"port", json::Value::Int(n.Port)},
      {"uuid", json::Value::String(n.UUID)},
      {"sni", json::Value::String(n.SNI)},
      {"pubkey", json::Value::String(n.Pubkey)},
      {"short_id", json::Value::String(n.ShortID)},
      {"flow", json::Value::String(n.Flow)},
      {"fingerprint", json::Value::String(n.Fingerprint)},
      {"country", json::Value::String(n.Country)},
  };
  // The eleven members above are written even when empty. These seven appear only when not empty,
  // so an empty value and an absent one produce the same signed bytes.
  const std::pair<const char*, const std::string*> optional_members[] = {
      {"path", &n.Path},
      {"host", &n.Host},
      {"ss_method", &n.SsMethod},
      {"ss_password", &n.SsPassword},
      {"stls_password", &n.StlsPassword},
      {"password", &n.Password},
      {"tls_cert", &n.TLSCert},
  };
  for (const auto& [name, value] : optional_members) {
    if (!value->empty()) o.emplace_back(name, json::Value::String(*value));
  }
  return json::Value::MakeObject(std::move(o));
}

json::Value canonicalMap(const Bundle& b) {
  json::Array nodes;
  // Node order is kept as stored. The writer sorts object members, not array elements, so
  // reordering nodes changes the payload.
  for (const NodeEntry& n : b.Nodes) nodes.push_back(nodeMap(n));
  // An absent snowflake is signed as null. A present one is embedded as its stored JSON value.
  return json::Value::MakeObject({
      {"v", json::Value::Int(b.V)},
      {"iat", json::Value::Int(b.Iat)},
      {"exp", json::Value::Int(b.Exp)},
      {"directory_epoch", json::Value::Int(b.DirectoryEpoch)},
      {"identity_id", json::Value::String(b.IdentityID)},
      {"nodes", json::Value::MakeArray(std::move(nodes))},
      {"first_contact", json::Value::MakeObject({
                            {"next_dnstt_domains", strSlice(b.FirstContact.NextDnsttDomains)},
                            {"doh_resolvers", strSlice(b.FirstContact.DohResolvers)},
                            {"snowflake", b.FirstContact.Snowflake.value_or(json::Value::Null())},
                        })},
  });
}

}  // namespace

base::Result<std::string> CanonicalPayload(const Bundle& bundle) {
  // The writer sorts members at every depth, so the order of the map above does not matter.
  return json::WriteCanonical(canonicalMap(bundle));
}

}  // namespace bundle
