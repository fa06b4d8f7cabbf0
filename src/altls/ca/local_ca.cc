/*
 * Runs a local certificate authority for a set of DNS zones: a self-signed root and an
 * intermediate it signs, both P-256 and both carrying critical name constraints that permit only
 * those zones. OpenLocalCA normalises the zones and passes them through filterPublicSuffixZones.
 * It then reuses the stored pair under state_dir/altls-ca when load validates it and its zones
 * match; otherwise it records the old root as superseded and generates a new pair, which save
 * writes as PEM files plus ca.json. Issue mints a fresh 24-hour leaf for a covered host, signed by
 * the intermediate. installed_ holds the root fingerprint last marked as installed, and
 * NeedsInstall compares it with the current root.
 */
#include "altls/ca/local_ca.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "altls/host/host.h"
#include "base/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"

namespace altls {

// Deleters that let X509Ptr and PkeyPtr free OpenSSL objects with the library's own free
// functions.
void X509Free::operator()(X509* x) const { X509_free(x); }
void PkeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

namespace {

namespace fs = platform::fs;
namespace json = platform::json;
using base::Error;
using base::Result;

// UpdateNeeded reports true for any zone list version above this one.
constexpr std::int64_t kNewestZoneListVersion = 2;
// 43800 hours is 1825 days, used for both the root and the intermediate.
constexpr long kCaLifetimeHours = 43800;
// Leaves live one day, so each one is reissued by Issue rather than stored.
constexpr long kLeafLifetimeHours = 24;
constexpr char kRootName[] = "veln local root";
constexpr char kIntermediateName[] = "veln local intermediate";

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The OpenSSL error queue's newest entry, with context.
Error SslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  // Clears the rest of the queue so a later failure is not reported with this one's leftover
  // entries.
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return Error::Msg("altls: " + std::string(what) + ": " + buf);
}

// Copies a memory BIO's contents; gives an empty string when the BIO holds nothing.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

Result<PkeyPtr> NewKey() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return SslError("generate P-256 key");
  return key;
}

// i2d_X509 allocates the buffer when given a null pointer, so it must be freed with OPENSSL_free
// after copying.
Result<std::string> CertDer(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) return SslError("encode certificate");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Returns "" on failure, so RootPEM and save can produce an empty certificate text without
// reporting an error.
std::string CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return "";
  return BioText(bio.get());
}

// The key as one "EC PRIVATE KEY" PEM block (SEC 1 ECPrivateKey DER).
Result<std::string> KeyPem(EVP_PKEY* key) {
  // The "type-specific" PEM structure with all key parts selected writes the private key itself,
  // not just the public part.
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_ALL, "PEM", "type-specific", nullptr);
  if (ctx == nullptr) return SslError("encode key");
  unsigned char* data = nullptr;
  std::size_t len = 0;
  int ok = OSSL_ENCODER_to_data(ctx, &data, &len);
  OSSL_ENCODER_CTX_free(ctx);
  if (ok != 1) return SslError("encode key");
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

// The DER of the first PEM block of `text` whose type is `type`; nullopt when there is none.
std::optional<std::string> FirstPemBlock(const std::string& text, const char* type) {
  // Reads only the first PEM block. A file whose first block has another type gives nullopt even
  // if a later block matches.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::optional<std::string> out;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1 && std::strcmp(name, type) == 0) {
    out = std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  // A failed or mismatched read leaves entries on the OpenSSL error queue; clearing them keeps
  // them out of later SslError messages.
  ERR_clear_error();
  return out;
}

// Rejects input with bytes after the certificate: d2i must consume the whole buffer. Otherwise
// null is returned.
X509Ptr ParseCertDer(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
  return cert;
}

// An SEC 1 ECPrivateKey on P-256.
PkeyPtr ParseEcKeyDer(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PkeyPtr key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!key) return nullptr;
  // "prime256v1" is OpenSSL's name for P-256; a key on any other curve is refused.
  char group[32] = {};
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     nullptr) != 1 ||
      std::strcmp(group, "prime256v1") != 0) {
    ERR_clear_error();
    return nullptr;
  }
  return key;
}

// A uniformly random serial in [0, 2^128).
Result<ASN1_INTEGER*> SerialNumber() {
  // 16 random bytes read as an unsigned big-endian number give a non-negative serial below 2^128.
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return SslError("random serial");
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  if (bn == nullptr) return SslError("random serial");
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  if (serial == nullptr) return SslError("random serial");
  return serial;
}

// Takes the first common-name entry of the subject; "" when there is none.
std::string CommonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// Builds an extension from its OpenSSL config text, such as "critical,CA:TRUE". `ctx` supplies the
// issuer and subject needed by "hash" and "keyid".
Result<> AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) return SslError("certificate extension");
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return SslError("certificate extension");
  return {};
}

// IP subtrees carry raw octets and the other kinds carry IA5 text. The subtree takes ownership of
// the value.
GENERAL_SUBTREE* Subtree(int type, const unsigned char* data, int len) {
  GENERAL_SUBTREE* sub = GENERAL_SUBTREE_new();
  ASN1_STRING* value = type == GEN_IPADD ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
  ASN1_STRING_set(value, data, len);
  GENERAL_NAME_set0_value(sub->base, type, value);
  return sub;
}

// Critical name constraints: the zones as permitted DNS subtrees; every IPv4 and IPv6 address and
// the empty e-mail constraint excluded.
Result<> AddNameConstraints(X509* cert, const std::vector<std::string>& zones) {
  NAME_CONSTRAINTS* nc = NAME_CONSTRAINTS_new();
  nc->permittedSubtrees = sk_GENERAL_SUBTREE_new_null();
  nc->excludedSubtrees = sk_GENERAL_SUBTREE_new_null();
  for (const std::string& zone : zones) {
    sk_GENERAL_SUBTREE_push(nc->permittedSubtrees,
                            Subtree(GEN_DNS, reinterpret_cast<const unsigned char*>(zone.data()),
                                    static_cast<int>(zone.size())));
  }
  const unsigned char any4[8] = {};
  const unsigned char any6[32] = {};
  sk_GENERAL_SUBTREE_push(nc->excludedSubtrees, Subtree(GEN_IPADD, any4, sizeof any4));
  sk_GENERAL_SUBTREE_push(nc->excludedSubtrees, Subtree(GEN_IPADD, any6, sizeof any6));
  sk_GENERAL_SUBTREE_push(nc->excludedSubtrees,
                          Subtree(GEN_EMAIL, reinterpret_cast<const unsigned char*>(""), 0));
  // Encodes a copy of the constraints as a critical extension, so `nc` is freed here whether or
  // not this succeeds.
  int ok = X509_add1_ext_i2d(cert, NID_name_constraints, nc, 1, X509V3_ADD_DEFAULT);
  NAME_CONSTRAINTS_free(nc);
  if (ok != 1) return SslError("name constraints");
  return {};
}

// Inputs to MakeCert. `zones` must be set whenever `ca` is true, because MakeCert dereferences it.
struct CertParams {
  std::string common_name;
  EVP_PKEY* key = nullptr;         // the subject's key
  X509* issuer = nullptr;          // null: self-signed
  EVP_PKEY* issuer_key = nullptr;  // signs
  long lifetime_hours = 0;
  bool ca = false;
  const std::vector<std::string>* zones = nullptr;  // CA only
};

Result<X509Ptr> MakeCert(const CertParams& p) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1)
    return SslError("new certificate");
  Result<ASN1_INTEGER*> serial = SerialNumber();
  if (!serial) return serial.error();
  int ok = X509_set_serialNumber(cert.get(), *serial);
  ASN1_INTEGER_free(*serial);
  if (ok != 1) return SslError("certificate serial");

  // notBefore is set an hour before now, so a client whose clock is slightly behind still accepts
  // the certificate. notAfter is now plus lifetime_hours × 3600 seconds; for a leaf that is 24 ×
  // 3600 = 86400 seconds.
  std::time_t now = std::time(nullptr);
  if (X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -3600, &now) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, p.lifetime_hours * 3600, &now) ==
          nullptr) {
    return SslError("certificate validity");
  }
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(p.common_name.c_str()), -1,
                                 -1, 0) != 1) {
    return SslError("certificate subject");
  }
  // With no issuer the certificate names itself as issuer, making it self-signed.
  X509* issuer = p.issuer != nullptr ? p.issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) != 1 ||
      X509_set_pubkey(cert.get(), p.key) != 1) {
    return SslError("certificate issuer");
  }

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Gives the extension builder the issuer and subject, which "hash" (subject key id) and
  // "keyid:always" (authority key id) read.
  X509V3_set_ctx(&ctx, issuer, cert.get(), nullptr, nullptr, 0);
  if (p.ca) {
    for (auto [nid, value] : {std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_subject_key_identifier, "hash"}}) {
      if (auto r = AddExtension(cert.get(), &ctx, nid, value); !r) return r.error();
    }
    if (auto r = AddNameConstraints(cert.get(), *p.zones); !r) return r.error();
  } else {
    // A leaf is valid only for its common name, which Issue sets to the host.
    std::string san = "DNS:" + p.common_name;
    for (auto [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature"},
                              std::pair{NID_ext_key_usage, "serverAuth"},
                              std::pair{NID_subject_alt_name, san.c_str()}}) {
      if (auto r = AddExtension(cert.get(), &ctx, nid, value); !r) return r.error();
    }
  }
  // Only certificates with a separate issuer get an authority key identifier. "keyid:always" needs
  // the issuer's subject key id, which every CA certificate made here carries.
  if (p.issuer != nullptr) {
    if (auto r = AddExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always"); !r) {
      return r.error();
    }
  }
  // X509_sign returns the signature size, so 0 is its failure value.
  if (X509_sign(cert.get(), p.issuer_key, EVP_sha256()) == 0) return SslError("sign certificate");
  return cert;
}

// The DNS names a CA certificate permits; nullopt when it carries no name constraints.
std::optional<std::vector<std::string>> PermittedZones(X509* cert) {
  // Non-DNS permitted subtrees are skipped. An extension that is present but not critical counts
  // as no constraints.
  int crit = 0;
  auto* nc =
      static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_name_constraints, &crit, nullptr));
  if (nc == nullptr) return std::nullopt;
  std::vector<std::string> out;
  for (int i = 0; i < sk_GENERAL_SUBTREE_num(nc->permittedSubtrees); ++i) {
    GENERAL_SUBTREE* sub = sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, i);
    if (sub->base->type != GEN_DNS) continue;
    ASN1_IA5STRING* s = sub->base->d.dNSName;
    out.emplace_back(reinterpret_cast<const char*>(s->data), static_cast<std::size_t>(s->length));
  }
  NAME_CONSTRAINTS_free(nc);
  if (crit != 1) return std::nullopt;
  std::sort(out.begin(), out.end());
  return out;
}

// Formats zones as "[a b]" for error messages.
std::string ZoneList(const std::vector<std::string>& zones) {
  std::string out = "[";
  for (std::size_t i = 0; i < zones.size(); ++i) {
    if (i > 0) out += " ";
    out += zones[i];
  }
  return out + "]";
}

}  // namespace

// What ca.json held: the zone list as written, and the installed fingerprint, which is nullopt
// when the field is null or absent.
struct LocalCA::caState {
  std::vector<std::string> zones;
  std::optional<std::string> installed;
};

LocalCA::~LocalCA() = default;

// Hex SHA-256 of the certificate's DER; "" if encoding fails.
std::string fingerprint(X509* cert) {
  Result<std::string> der = CertDer(cert);
  if (!der) return "";
  return platform::crypto::HexEncode(platform::crypto::Sha256(*der));
}

// Trims, lowercases and strips leading and trailing dots, drops empty results, then deduplicates
// and sorts through the set. For example, {" .shop. ", "shop", "..", "alt"} becomes {"alt",
// "shop"}.
std::vector<std::string> normaliseZones(const std::vector<std::string>& zones) {
  std::set<std::string> seen;
  for (const std::string& z : zones) {
    std::string lowered = lowerUnicode(base::TrimSpace(z));
    std::string_view v = lowered;
    while (!v.empty() && v.front() == '.') v.remove_prefix(1);
    while (!v.empty() && v.back() == '.') v.remove_suffix(1);
    if (!v.empty()) seen.emplace(v);
  }
  return {seen.begin(), seen.end()};  // ascending byte order
}

bool sameZones(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return normaliseZones(a) == normaliseZones(b);
}

bool UpdateNeeded(std::int64_t zone_list_version) {
  return zone_list_version > kNewestZoneListVersion;
}

// A host is covered when it equals a zone or ends with "." plus a zone. With zone "veln", "a.veln"
// is covered but "aveln" is not, because the byte before the suffix must be a dot. The size check
// leaves room for at least one byte before that dot.
bool LocalCA::Covers(std::string_view name) const {
  std::string host = hostOnly(name);
  for (const std::string& zone : zones_) {
    if (host == zone) return true;
    if (host.size() > zone.size() + 1 && host.ends_with(zone) &&
        host[host.size() - zone.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// Each call makes a new key and leaf. The chain holds the leaf DER and then the intermediate DER;
// the root is not included.
Result<IssuedCert> LocalCA::Issue(std::string_view name) const {
  std::string host = hostOnly(name);
  if (!Covers(host)) {
    return Error(ErrOutsideZones)
        .Wrapf("%w: " + base::Quote(host) + " is outside the permitted zones " + ZoneList(zones_));
  }
  Result<PkeyPtr> key = NewKey();
  if (!key) return key.error();
  Result<X509Ptr> leaf = MakeCert({.common_name = host,
                                   .key = key->get(),
                                   .issuer = inter_cert_.get(),
                                   .issuer_key = inter_key_.get(),
                                   .lifetime_hours = kLeafLifetimeHours});
  if (!leaf) return leaf.error();
  Result<std::string> leaf_der = CertDer(leaf->get());
  if (!leaf_der) return leaf_der.error();
  Result<std::string> inter_der = CertDer(inter_cert_.get());
  if (!inter_der) return inter_der.error();
  return IssuedCert{
      {std::move(*leaf_der), std::move(*inter_der)}, std::move(*key), std::move(*leaf)};
}

std::string LocalCA::RootFingerprint() const { return fingerprint(root_cert_.get()); }
std::string LocalCA::RootPEM() const { return CertPem(root_cert_.get()); }

// True only when some fingerprint was recorded and it differs from the current root. A fresh CA
// from OpenLocalCA has installed_ set to "", so it both needs install and was never installed. A
// stored null leaves both false.
bool LocalCA::NeedsInstall() const { return installed_ && *installed_ != RootFingerprint(); }
bool LocalCA::NeverInstalled() const { return installed_ && installed_->empty(); }

// Records the current root as installed and rewrites only ca.json.
Result<> LocalCA::MarkInstalled() {
  installed_ = RootFingerprint();
  return saveState();
}

// Tries every file even after a failure. Files that are already gone are ignored, and the first
// other error is the one returned.
Result<> LocalCA::Remove() const {
  Result<> first;
  for (const char* name :
       {"root.key", "intermediate.key", "root.crt", "intermediate.crt", "ca.json"}) {
    Result<> r = fs::RemoveFile(fs::Join(dir_, name));
    if (!r && !r.error().Is(fs::ErrNotExist) && first) first = r.error();
  }
  return first;
}

// Any missing, malformed or inconsistent piece gives nullopt. Members are assigned only after
// every check has passed, so a failed load leaves this object unchanged.
std::optional<LocalCA::caState> LocalCA::load() {
  Result<std::string> text = fs::ReadFile(fs::Join(dir_, "ca.json"));
  if (!text) return std::nullopt;
  Result<json::Value> doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  caState state;
  const json::Value* zones = doc->Find("zones");
  if (zones == nullptr || !zones->is_array()) return std::nullopt;
  for (const json::Value& z : zones->as_array()) {
    if (!z.is_string()) return std::nullopt;
    state.zones.push_back(z.as_string());
  }
  if (const json::Value* inst = doc->Find("installed_fingerprint"); inst != nullptr) {
    if (inst->is_string()) {
      state.installed = inst->as_string();
    } else if (!inst->is_null()) {
      return std::nullopt;
    }
  }

  // readPair for "root" and "intermediate"; any failure means nothing usable is stored.
  X509Ptr certs[2];
  PkeyPtr keys[2];
  const char* names[2] = {"root", "intermediate"};
  for (int i = 0; i < 2; ++i) {
    Result<std::string> crt = fs::ReadFile(fs::Join(dir_, std::string(names[i]) + ".crt"));
    Result<std::string> key = fs::ReadFile(fs::Join(dir_, std::string(names[i]) + ".key"));
    if (!crt || !key) return std::nullopt;
    std::optional<std::string> crt_der = FirstPemBlock(*crt, "CERTIFICATE");
    std::optional<std::string> key_der = FirstPemBlock(*key, "EC PRIVATE KEY");
    if (!crt_der || !key_der) return std::nullopt;
    certs[i] = ParseCertDer(*crt_der);
    keys[i] = ParseEcKeyDer(*key_der);
    if (!certs[i] || !keys[i]) return std::nullopt;
    // A key that does not belong to its certificate is a tampered pair.
    if (X509_check_private_key(certs[i].get(), keys[i].get()) != 1) {
      ERR_clear_error();
      return std::nullopt;
    }
  }
  // The pair must still be what this authority made: a self-signed root over an intermediate it
  // signed, both constrained to exactly the stored zones.
  bool consistent = X509_verify(certs[0].get(), X509_get0_pubkey(certs[0].get())) == 1 &&
                    X509_verify(certs[1].get(), X509_get0_pubkey(certs[0].get())) == 1;
  ERR_clear_error();
  // Both certificates' permitted zones, normalised, must equal the normalised zones from ca.json.
  // A constraint list that was edited, or a certificate without critical constraints, fails here.
  std::vector<std::string> stored = normaliseZones(state.zones);
  for (X509* cert : {certs[0].get(), certs[1].get()}) {
    if (!consistent) break;
    std::optional<std::vector<std::string>> permitted = PermittedZones(cert);
    consistent = permitted && normaliseZones(*permitted) == stored;
  }
  if (!consistent) return std::nullopt;

  // Reached only when both pairs parse, match their keys, chain correctly and carry the stored
  // zones.
  root_cert_ = std::move(certs[0]);
  root_key_ = std::move(keys[0]);
  inter_cert_ = std::move(certs[1]);
  inter_key_ = std::move(keys[1]);
  installed_ = state.installed;
  return state;
}

// The root signs itself and the intermediate, and both carry the same name constraints. Members
// are replaced only after both certificates exist, and then everything is written to disk.
Result<> LocalCA::generate() {
  Result<PkeyPtr> root_key = NewKey();
  if (!root_key) return root_key.error();
  Result<X509Ptr> root = MakeCert({.common_name = kRootName,
                                   .key = root_key->get(),
                                   .issuer_key = root_key->get(),
                                   .lifetime_hours = kCaLifetimeHours,
                                   .ca = true,
                                   .zones = &zones_});
  if (!root) return root.error();
  Result<PkeyPtr> inter_key = NewKey();
  if (!inter_key) return inter_key.error();
  Result<X509Ptr> inter = MakeCert({.common_name = kIntermediateName,
                                    .key = inter_key->get(),
                                    .issuer = root->get(),
                                    .issuer_key = root_key->get(),
                                    .lifetime_hours = kCaLifetimeHours,
                                    .ca = true,
                                    .zones = &zones_});
  if (!inter) return inter.error();
  root_cert_ = std::move(*root);
  root_key_ = std::move(*root_key);
  inter_cert_ = std::move(*inter);
  inter_key_ = std::move(*inter_key);
  return save();
}

// Writes each certificate and then its key as separate atomic files with mode 0600, followed by
// ca.json. A failure partway can leave new files next to old ones, which load then rejects through
// its key and chain checks.
Result<> LocalCA::save() const {
  const std::pair<const char*, std::pair<X509*, EVP_PKEY*>> pairs[] = {
      {"root", {root_cert_.get(), root_key_.get()}},
      {"intermediate", {inter_cert_.get(), inter_key_.get()}}};
  for (const auto& [name, pair] : pairs) {  // writePair
    Result<std::string> key_pem = KeyPem(pair.second);
    if (!key_pem) return key_pem.error();
    if (auto r = fs::WriteFileAtomic(fs::Join(dir_, std::string(name) + ".crt"),
                                     CertPem(pair.first), 0600);
        !r) {
      return r.error();
    }
    if (auto r = fs::WriteFileAtomic(fs::Join(dir_, std::string(name) + ".key"), *key_pem, 0600);
        !r) {
      return r.error();
    }
  }
  return saveState();
}

// Writes the zones, the current root fingerprint, and the installed fingerprint, or null when
// there is none.
Result<> LocalCA::saveState() const {
  json::Array zones;
  for (const std::string& z : zones_) zones.push_back(json::Value::String(z));
  json::Value state = json::Value::MakeObject(
      {{"zones", json::Value::MakeArray(std::move(zones))},
       {"root_fingerprint", json::Value::String(RootFingerprint())},
       {"installed_fingerprint",
        installed_ ? json::Value::String(*installed_) : json::Value::Null()}});
  return fs::WriteFileAtomic(fs::Join(dir_, "ca.json"), json::Write(state, {.indent = 2}) + "\n",
                             0600);
}

// Keeps the old root's fingerprint, name and PEM for reporting, and deletes both private keys so
// the old pair can no longer issue. This must run before generate replaces root_cert_.
void LocalCA::supersededFrom() {
  superseded_ = altls::Superseded{RootFingerprint(), CommonName(root_cert_.get()), RootPEM()};
  (void)fs::RemoveFile(fs::Join(dir_, "root.key"));
  (void)fs::RemoveFile(fs::Join(dir_, "intermediate.key"));
}

// Fails with ErrNoZones when no zone survives normalisation, or none is kept by
// filterPublicSuffixZones. In the second case the error notes the dropped zones.
Result<LocalCA> OpenLocalCA(const std::string& state_dir, const std::vector<std::string>& zones) {
  std::vector<std::string> normalised = normaliseZones(zones);
  if (normalised.empty()) return Error(ErrNoZones);
  auto [kept, dropped] = filterPublicSuffixZones(normalised);
  if (kept.empty()) return Error(ErrNoZones).Wrapf("%w: " + DroppedZonesNote(dropped));

  LocalCA ca;
  ca.dir_ = fs::Join(state_dir, "altls-ca");
  if (auto r = fs::MkdirAll(ca.dir_, 0700); !r) return r.error().Wrap("altls: ca directory");
  ca.zones_ = std::move(kept);
  ca.dropped_ = std::move(dropped);

  std::optional<LocalCA::caState> stored = ca.load();
  // The same zones reuse the stored pair, along with its installed fingerprint as loaded.
  if (stored && sameZones(stored->zones, ca.zones_)) return ca;
  if (stored) ca.supersededFrom();
  // An empty fingerprint marks the new root as never installed, so NeedsInstall and NeverInstalled
  // both report true.
  ca.installed_ = "";
  if (auto r = ca.generate(); !r) return r.error();
  return ca;
}

// Opens only an existing store: it creates nothing, does no filtering, and sets no dropped zones.
// A missing or invalid store gives an empty optional rather than an error.
Result<std::optional<LocalCA>> LoadLocalCA(const std::string& state_dir) {
  LocalCA ca;
  ca.dir_ = fs::Join(state_dir, "altls-ca");
  std::optional<LocalCA::caState> stored = ca.load();
  if (!stored) return std::optional<LocalCA>();
  ca.zones_ = normaliseZones(stored->zones);
  return std::optional<LocalCA>(std::move(ca));
}

}  // namespace altls
