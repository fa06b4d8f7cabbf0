#pragma once
// The device's own certificate authority: a self-signed root, an intermediate signed by it, and
// short-lived leaves signed by the intermediate. Both CA certificates carry a critical
// name-constraints extension that permits only the service's zones (and no IP address and no
// e-mail address), so even a root installed in a browser is good for those names only.
//
// Files live in `altls-ca` under the state directory: root.crt, root.key, intermediate.crt,
// intermediate.key (PEM; keys as SEC 1 "EC PRIVATE KEY") and ca.json, each mode 0600 in a 0700
// directory.
// Thread-safety: after opening, only MarkInstalled changes the object; Covers, Issue and the
// accessors may be called from any number of threads.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "altls/psl/psl.h"
#include "base/result.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace altls {

// "altls: refusing to create a certificate authority with no permitted zones"
inline constexpr base::ErrorKind ErrNoZones{
    "altls: refusing to create a certificate authority with no permitted zones"};
// "altls: name is outside the permitted zones"
inline constexpr base::ErrorKind ErrOutsideZones{"altls: name is outside the permitted zones"};

struct X509Free {
  void operator()(X509* x) const;
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const;
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The root that an opening replaced because the zone list changed. Kept in memory only.
struct Superseded {
  std::string Fingerprint;  // 64 lower-case hex digits of the SHA-256 of its DER
  std::string Subject;      // its subject common name
  std::string PEM;          // the certificate, one "CERTIFICATE" PEM block
};

// A leaf ready for a TLS server: the chain [leaf DER, intermediate DER], the leaf's key and the
// parsed leaf.
struct IssuedCert {
  std::vector<std::string> chain_der;
  PkeyPtr key;
  X509Ptr leaf;
};

class LocalCA {
 public:
  LocalCA(LocalCA&&) noexcept = default;
  LocalCA& operator=(LocalCA&&) noexcept = default;
  ~LocalCA();

  // Whether `name` (normalised with hostOnly) equals a zone or lies below one.
  bool Covers(std::string_view name) const;
  // A new leaf for `name`, valid from an hour ago for 24 hours. ErrOutsideZones for a name the
  // authority does not cover; nothing is issued then. Every call makes a new key.
  base::Result<IssuedCert> Issue(std::string_view name) const;

  // Records the current root as installed and rewrites ca.json.
  base::Result<> MarkInstalled();
  // Deletes the authority's files (missing ones are fine); the directory stays.
  base::Result<> Remove() const;

  std::string RootFingerprint() const;
  std::string RootPEM() const;
  std::vector<std::string> Zones() const { return zones_; }
  std::vector<DroppedZone> DroppedZones() const { return dropped_; }
  std::optional<altls::Superseded> Superseded() const { return superseded_; }
  // A recorded installation of a different root (or of none yet): the root must be installed.
  bool NeedsInstall() const;
  // The current root was never installed.
  bool NeverInstalled() const;

  const std::string& dir() const { return dir_; }
  X509* root_cert() const { return root_cert_.get(); }
  X509* intermediate_cert() const { return inter_cert_.get(); }

 private:
  friend base::Result<LocalCA> OpenLocalCA(const std::string&, const std::vector<std::string>&);
  friend base::Result<std::optional<LocalCA>> LoadLocalCA(const std::string&);
  LocalCA() = default;

  struct caState;
  std::optional<caState> load();
  base::Result<> generate();
  base::Result<> save() const;
  base::Result<> saveState() const;
  void supersededFrom();

  std::string dir_;
  std::vector<std::string> zones_;
  std::vector<DroppedZone> dropped_;
  X509Ptr root_cert_;
  PkeyPtr root_key_;
  X509Ptr inter_cert_;
  PkeyPtr inter_key_;
  std::optional<std::string> installed_;
  std::optional<altls::Superseded> superseded_;
};

// Opens the authority under `state_dir` for `zones`: normalised (trimmed, lower-cased, outer dots
// removed, empties and duplicates dropped, sorted) and filtered by the public-suffix filter.
// Creates it when nothing usable is stored; regenerates it (recording the old root as
// Superseded) when the stored zones differ. ErrNoZones when no zone is left.
base::Result<LocalCA> OpenLocalCA(const std::string& state_dir,
                                  const std::vector<std::string>& zones);

// Loads whatever authority is stored, for its stored zones, creating nothing; nullopt (no error)
// when nothing usable is stored.
base::Result<std::optional<LocalCA>> LoadLocalCA(const std::string& state_dir);

// Whether a zone-list version is newer than the newest this client knows (2).
bool UpdateNeeded(std::int64_t zone_list_version);

// Zone-list normalisation and comparison used by the authority.
std::vector<std::string> normaliseZones(const std::vector<std::string>& zones);
bool sameZones(const std::vector<std::string>& a, const std::vector<std::string>& b);

// SHA-256 of the certificate's DER, 64 lower-case hex digits.
std::string fingerprint(X509* cert);

}  // namespace altls
