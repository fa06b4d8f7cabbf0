/*
 * Installs and removes the local root in each platform trust store by running that platform's own
 * tool through a Runner, never by editing a store file itself. storesFor picks the stores for an
 * operating system. EachStore asks each store whether it is available, applies one operation to
 * it, and turns every outcome into a Result, so a failing store does not stop the next one.
 * Install hands the PEM over as an owner-only temporary file that is deleted after the command;
 * Remove finds the certificate by SHA-1 thumbprint or by NSS nickname. InstallForCA removes a
 * superseded root, installs the current one, and records the installation only when some store
 * took it.
 */
#include "altls/trust/truststore.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/fs.h"
#include "platform/process/process.h"
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace altls {

namespace {

namespace fs = platform::fs;
using base::Error;

// Upper bound for any single program. ExecRunner shortens it to the caller's deadline when that
// comes sooner.
constexpr auto kProgramLimit = std::chrono::seconds(60);

bool OnPath(const char* program) { return platform::process::LookPath(program).has_value(); }

// Usable when `program` is on the search path, else not, for `reason`.
std::pair<bool, std::string> UsableWith(const char* program, const char* reason) {
  // Availability only looks the tool up on the search path and does not run it. A tool that is
  // found but misbehaves shows up later as a failed Result, not a skipped one.
  if (!OnPath(program)) return {false, reason};
  return {true, ""};
}

// Runs `op` on every usable store, one result per store in order.
std::vector<Result> EachStore(const Deadline& deadline, const TrustStores& stores,
                              const std::function<base::Result<>(TrustStore&)>& op) {
  std::vector<Result> results;
  for (const auto& store : stores) {
    // A store that is not usable gets Skipped true, Done false and its reason as Detail. op is not
    // called for it, so no command runs against that store.
    auto [usable, reason] = store->Available(deadline);
    if (!usable) {
      results.push_back({store->Name(), false, true, reason});
      continue;
    }
    // A failed op gives Done and Skipped both false with the error text as Detail; this is how
    // callers tell a failure from a skip.
    base::Result<> r = op(*store);
    results.push_back(r ? Result{store->Name(), true, false, ""}
                        : Result{store->Name(), false, false, r.error().message()});
  }
  return results;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// i2d_X509 allocates the buffer itself when given a null pointer. An encoding failure gives "".
std::string DerOf(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) return "";
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  // The buffer came from OpenSSL, so it is released with OPENSSL_free after being copied into the
  // string.
  OPENSSL_free(der);
  return out;
}

// Runs `program` on a temporary copy of the certificate, which is deleted afterwards whatever the
// outcome. `args_for` builds the arguments from the file's path.
base::Result<> RunWithCertFile(
    const Runner& run, const Deadline& deadline, std::string_view pem, const std::string& program,
    const std::function<std::vector<std::string>(const std::string&)>& args_for) {
  auto file = tempCert(pem);
  // If the file cannot be written, the program is never run and the file error is returned.
  if (!file) return file.error();
  RunOutput out = run(deadline, program, args_for(file->first));
  // Cleanup runs before the status is returned, so the file is deleted whether the command
  // succeeded or failed. The runner must be done with the file by the time it returns.
  file->second();
  return out.status;
}

// The current user's Root store, changed through certutil. The nickname is not used: deletion goes
// by SHA-1 thumbprint.
class windowsStore final : public TrustStore {
 public:
  explicit windowsStore(Runner run) : run_(std::move(run)) {}
  std::pair<bool, std::string> Available(const Deadline&) override {
    return UsableWith("certutil",
                      "certutil was not found \u2014 it ships with Windows, so this is unusual; "
                      "install the certificate manually via certmgr.msc");
  }
  base::Result<> Install(const Deadline& deadline, std::string_view pem,
                         std::string_view) override {
    return RunWithCertFile(run_, deadline, pem, "certutil", [](const std::string& file) {
      return std::vector<std::string>{"-user", "-addstore", "Root", file};
    });
  }
  std::string Name() const override { return "Windows (current user)"; }
  base::Result<> Remove(const Deadline& deadline, X509* cert, std::string_view) override {
    // Removal needs no file: certutil finds the certificate by its 40-digit upper-case thumbprint.
    return run_(deadline, "certutil", {"-user", "-delstore", "Root", thumbprint(cert)}).status;
  }

 private:
  Runner run_;
};

// The login keychain. An install counts as done only if add-trusted-cert succeeds and a separate
// read-back then finds trust settings for the certificate.
class macKeychain final : public TrustStore {
 public:
  explicit macKeychain(Runner run) : run_(std::move(run)) {}
  std::pair<bool, std::string> Available(const Deadline&) override {
    return UsableWith("security",
                      "the `security` tool was not found \u2014 install the certificate manually "
                      "via Keychain Access");
  }
  base::Result<> Install(const Deadline& deadline, std::string_view pem,
                         std::string_view) override {
    base::Result<> added =
        RunWithCertFile(run_, deadline, pem, "security", [](const std::string& file) {
          return std::vector<std::string>{"add-trusted-cert", "-r", "trustRoot", "-k",
                                          Keychain(),         file};
        });
    // If adding failed, the trust check is skipped and the add's error becomes the result.
    if (!added) return added;
    return confirmTrusted(deadline, pem);
  }
  std::string Name() const override { return "macOS login keychain"; }
  base::Result<> Remove(const Deadline& deadline, X509* cert, std::string_view) override {
    return run_(deadline, "security", {"delete-certificate", "-Z", thumbprint(cert), Keychain()})
        .status;
  }

 private:
  // Built from homeDir(). When the home directory is unknown, this gives a path that starts with
  // "/Library".
  static std::string Keychain() { return homeDir() + "/Library/Keychains/login.keychain-db"; }

  // Reads the trust settings back: macOS may add the certificate without recording any trust.
  base::Result<> confirmTrusted(const Deadline& deadline, std::string_view pem) {
    auto cert = parseCertPEM(pem);
    if (!cert) return cert.error();
    // The same upper-case SHA-1 that thumbprint() computes, taken from the parsed PEM because
    // Install receives no X509.
    std::string sha1 = platform::crypto::HexEncode(platform::crypto::Sha1(DerOf(cert->get())));
    sha1 = base::AsciiUpper(sha1);
    // The export needs a file path. The plist lives in this temporary directory, which belongs to
    // the TempDir object created here.
    auto dir = fs::TempDir::Create("veln-trust");
    if (!dir) return dir.error();
    const std::string plist = dir->Path("trust.plist");
    auto unreadable = [](const Error& e) {
      return e.Wrapf("the certificate was added but its trust settings could not be read back: %w");
    };
    // The order matters: the trust settings are exported to the plist first, and only then does
    // plutil read that file and print it as XML on standard output.
    RunOutput exported = run_(deadline, "security", {"trust-settings-export", plist});
    if (!exported.status) return unreadable(exported.status.error());
    RunOutput xml = run_(deadline, "plutil", {"-convert", "xml1", "-o", "-", plist});
    if (!xml.status) return unreadable(xml.status.error());
    // Both sides are upper-cased, so the hex case plutil prints does not matter. This is a plain
    // substring search: the fingerprint appearing anywhere in the XML counts as trusted.
    if (base::AsciiUpper(xml.output).find(sha1) == std::string::npos) {
      return Error::Msg(
          "the certificate was added to the login keychain but is NOT trusted there \u2014 macOS "
          "recorded no trust settings for it, so browsers will still refuse veln sites. Open "
          "Keychain Access, find \"veln local root\" and set it to \"Always Trust\"");
    }
    return {};
  }

  Runner run_;
};

// An NSS database, used both for Chromium's shared database and for each Firefox profile. label_
// is the name reported in results, and create_ allows dir_ to be created when it is missing.
class nssStore final : public TrustStore {
 public:
  nssStore(Runner run, std::string dir, std::string label, bool create)
      : run_(std::move(run)), dir_(std::move(dir)), label_(std::move(label)), create_(create) {}

  std::pair<bool, std::string> Available(const Deadline&) override {
    if (!OnPath("certutil")) {
      return {false,
              "the NSS `certutil` tool was not found (Debian/Ubuntu: libnss3-tools, Fedora: "
              "nss-tools). Without it this store must be updated by hand"};
    }
    // A missing directory makes the store skipped unless create_ is set; then it is created with
    // mode 0700. This happens inside Available, so it also happens when the operation is a
    // removal.
    if (!IsDir(dir_)) {
      if (!create_) return {false, "no such profile: " + dir_};
      if (auto made = fs::MkdirAll(dir_, 0700); !made) {
        return {false, "could not create " + dir_ + ": " + made.error().message()};
      }
    }
    return {true, ""};
  }
  base::Result<> Install(const Deadline& deadline, std::string_view pem,
                         std::string_view nickname) override {
    // Clears an earlier certificate of the same nickname; its outcome does not matter.
    (void)run_(deadline, "certutil", {"-d", "sql:" + dir_, "-D", "-n", std::string(nickname)});
    // The arguments are separate vector elements with no shell, so a nickname containing shell
    // syntax stays literal. The "C,," trust flags mark the certificate as a trusted CA for TLS
    // servers only, with the email and code-signing fields left empty.
    return RunWithCertFile(run_, deadline, pem, "certutil", [&](const std::string& file) {
      return std::vector<std::string>{"-d", "sql:" + dir_,         "-A", "-t", "C,,",
                                      "-n", std::string(nickname), "-i", file};
    });
  }
  std::string Name() const override { return label_; }
  // NSS deletes by nickname, so the parsed certificate is not needed here.
  base::Result<> Remove(const Deadline& deadline, X509*, std::string_view nickname) override {
    return run_(deadline, "certutil", {"-d", "sql:" + dir_, "-D", "-n", std::string(nickname)})
        .status;
  }

 private:
  Runner run_;
  std::string dir_;
  std::string label_;
  bool create_;
};

// Returns the text after the last '/'; a path with no slash is returned whole, and a trailing
// slash gives "".
std::string LastElement(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

RunOutput ExecRunner(const Deadline& deadline, const std::string& program,
                     const std::vector<std::string>& args) {
  // Example: a caller deadline 200 ms away is sooner than now plus 60 s, so the program is stopped
  // after 200 ms.
  TrustClock::time_point limit = TrustClock::now() + kProgramLimit;
  if (deadline && *deadline < limit) limit = *deadline;
  platform::process::Output out = platform::process::Run(program, args, limit);
  // The program's output is kept whether it succeeded or failed.
  RunOutput result{out.output, {}};
  if (!out.status) {
    result.status =
        out.status.error().Wrapf(program + ": %w: " + std::string(base::TrimSpace(out.output)));
  }
  return result;
}

std::string RootNickname(std::string_view fingerprint) {
  // substr clamps, so a fingerprint shorter than 12 characters is kept whole: "abc" gives "veln
  // local root abc".
  return "veln local root " + std::string(fingerprint.substr(0, 12));
}

std::string homeDir() { return fs::HomeDir().value_or(""); }

// Missing base directories are skipped. An entry is kept only if it is a directory holding a
// regular file named cert9.db.
std::vector<std::string> firefoxProfiles() {
  std::string home = homeDir();
  std::vector<std::string> out;
  for (const char* place : {".mozilla/firefox", "snap/firefox/common/.mozilla/firefox"}) {
    std::string base = fs::Join(home, place);
    DIR* dir = ::opendir(base.c_str());
    if (dir == nullptr) continue;
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string profile = fs::Join(base, name);
      struct stat st {};
      if (IsDir(profile) && ::stat(fs::Join(profile, "cert9.db").c_str(), &st) == 0 &&
          S_ISREG(st.st_mode)) {
        out.push_back(profile);
      }
    }
    ::closedir(dir);
  }
  // Sorting by full path makes the order independent of readdir; ~/.mozilla paths come before
  // ~/snap ones because '.' sorts before 's'.
  std::sort(out.begin(), out.end());
  return out;
}

TrustStores storesFor(std::string_view os, Runner run) {
  // A null runner means the real ExecRunner, which is how Stores gets its default.
  if (!run) run = ExecRunner;
  TrustStores stores;
  // Android returns before the Firefox loop, so it has no stores at all.
  if (os == "android") return stores;
  if (os == "darwin") {
    stores.push_back(std::make_unique<macKeychain>(run));
  } else if (os == "windows") {
    stores.push_back(std::make_unique<windowsStore>(run));
  } else {
    // Any os other than darwin, windows and android, such as "linux" or "freebsd", gets Chromium's
    // shared NSS database, which may be created.
    stores.push_back(std::make_unique<nssStore>(run, fs::Join(fs::Join(homeDir(), ".pki"), "nssdb"),
                                                "Chrome/Chromium (NSS)", true));
  }
  // Firefox profiles are looked up under the home directory on every remaining platform, whichever
  // platform store came first.
  for (const std::string& profile : firefoxProfiles()) {
    stores.push_back(
        std::make_unique<nssStore>(run, profile, "Firefox (" + LastElement(profile) + ")", false));
  }
  return stores;
}

TrustStores Stores(std::string_view os) { return storesFor(os, nullptr); }

std::vector<Result> InstallRoot(const Deadline& deadline, const TrustStores& stores,
                                std::string_view pem, std::string_view nickname) {
  return EachStore(deadline, stores,
                   [&](TrustStore& store) { return store.Install(deadline, pem, nickname); });
}

std::vector<Result> RemoveRoot(const Deadline& deadline, const TrustStores& stores,
                               std::string_view pem, std::string_view nickname) {
  // The certificate is parsed once and shared by every store, because the Windows and macOS stores
  // remove by thumbprint.
  base::Result<X509Ptr> cert = parseCertPEM(pem);
  // A PEM that cannot be parsed gives one "all" failure, and no store is consulted.
  if (!cert) return {Result{"all", false, false, cert.error().message()}};
  return EachStore(deadline, stores, [&](TrustStore& store) {
    return store.Remove(deadline, cert->get(), nickname);
  });
}

InstallOutcome InstallForCA(const Deadline& deadline, const TrustStores& stores, LocalCA* ca) {
  InstallOutcome out;
  if (ca == nullptr) {
    out.installed.push_back({"all", false, false, "there is no local authority to install"});
    return out;
  }
  // The superseded root goes first and under its own nickname, whose fingerprint prefix differs
  // from the current one.
  if (auto old = ca->Superseded()) {
    out.removed = RemoveRoot(deadline, stores, old->PEM, RootNickname(old->Fingerprint));
  }
  out.installed = InstallRoot(deadline, stores, ca->RootPEM(), RootNickname(ca->RootFingerprint()));
  // Only a store that reports Done counts; skipped and failed stores do not. When none is Done,
  // recorded keeps its default success and MarkInstalled is not called.
  bool any = std::any_of(out.installed.begin(), out.installed.end(),
                         [](const Result& r) { return r.Done; });
  if (any) out.recorded = ca->MarkInstalled();
  return out;
}

base::Result<std::pair<std::string, std::function<void()>>> tempCert(std::string_view pem) {
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string path =
      fs::Join(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", "veln-root-XXXXXX.crt");
  // mkstemps replaces the six X's, keeps the 4-character ".crt" suffix, and creates the file
  // exclusively.
  int fd = ::mkstemps(path.data(), 4);
  if (fd < 0)
    return Error::Msg("create temporary certificate: " + std::string(std::strerror(errno)));
  auto cleanup = [path] { ::unlink(path.c_str()); };
  // The mode is set to 0600 explicitly so it does not depend on the umask. On failure, the
  // descriptor is closed and the file deleted before returning.
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    cleanup();
    return Error::Msg("chmod " + path + ": " + std::strerror(errno));
  }
  std::size_t done = 0;
  // Loops because write may accept only part of the data. EINTR is retried; an error or a
  // zero-byte write aborts and deletes the file.
  while (done < pem.size()) {
    ssize_t n = ::write(fd, pem.data() + done, pem.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      cleanup();
      return Error::Msg("write " + path + ": " + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // A failing close also counts as a failure and deletes the file.
  if (::close(fd) != 0) {
    cleanup();
    return Error::Msg("close " + path + ": " + std::strerror(errno));
  }
  return std::pair<std::string, std::function<void()>>{path, cleanup};
}

std::string thumbprint(X509* cert) {
  return base::AsciiUpper(platform::crypto::HexEncode(platform::crypto::Sha1(DerOf(cert))));
}

// Reads the first PEM block whatever its label, then decodes its body as a DER certificate.
base::Result<X509Ptr> parseCertPEM(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int found = bio != nullptr ? PEM_read_bio(bio, &name, &header, &data, &len) : 0;
  BIO_free(bio);
  // Clears the OpenSSL error queue so a failed read leaves nothing behind for later OpenSSL calls.
  ERR_clear_error();
  if (found != 1) return Error::Msg("altls: the root is not PEM");
  const unsigned char* p = data;
  // d2i_X509 reads at most len bytes from data and moves p forward.
  X509Ptr cert(d2i_X509(nullptr, &p, len));
  // The PEM buffers are freed after decoding, whether or not the decoding produced a certificate.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (!cert) {
    ERR_clear_error();
    return Error::Msg("altls: the root is not a certificate");
  }
  return cert;
}

}  // namespace altls
