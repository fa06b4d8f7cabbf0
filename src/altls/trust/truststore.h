#pragma once
// Trust stores: the places where the device's local root must be installed for browsers to
// accept the leaves of the local authority. The client never edits a store itself; it runs the
// platform's own tool (certutil on Windows, security/plutil on macOS, the NSS certutil for
// Chromium's shared database and every Firefox profile) and reports store by store.
//
// Every program runs through a Runner, with its arguments passed as they are (no shell), and is
// stopped after 60 seconds. A failure in one store never stops the others.
// Thread-compatible: stores are used from the caller's thread, one command at a time.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "altls/ca/local_ca.h"
#include "base/result.h"

namespace altls {

using TrustClock = std::chrono::steady_clock;
// The caller's deadline for a whole operation; nullopt: none of its own (each program still has
// its 60 seconds).
using Deadline = std::optional<TrustClock::time_point>;

// What a program printed (standard output and error together) and how it ended.
struct RunOutput {
  std::string output;
  base::Result<> status;
};
// Runs one external program.
using Runner = std::function<RunOutput(const Deadline& deadline, const std::string& program,
                                       const std::vector<std::string>& args)>;

// The default runner: searches the program on $PATH and runs it with a deadline of 60 seconds
// (or the caller's, if sooner). A failure reads "PROGRAM: CAUSE: OUTPUT" with the output trimmed.
RunOutput ExecRunner(const Deadline& deadline, const std::string& program,
                     const std::vector<std::string>& args);

class TrustStore {
 public:
  virtual ~TrustStore() = default;
  // Whether the store can be changed now; when not, a sentence for the user.
  virtual std::pair<bool, std::string> Available(const Deadline& deadline) = 0;
  // Adds the certificate (PEM) as a trusted root under `nickname`.
  virtual base::Result<> Install(const Deadline& deadline, std::string_view pem,
                                 std::string_view nickname) = 0;
  virtual std::string Name() const = 0;
  // Deletes the certificate.
  virtual base::Result<> Remove(const Deadline& deadline, X509* cert,
                                std::string_view nickname) = 0;
};

using TrustStores = std::vector<std::unique_ptr<TrustStore>>;

// The outcome for one store: done, skipped (not usable; nothing tried) or failed (both false).
struct Result {
  std::string Store;  // the store's Name, or "all" for a failure that concerns every store
  bool Done = false;
  bool Skipped = false;
  std::string Detail;  // the skip reason or the failure's text; empty when done

  friend bool operator==(const Result&, const Result&) = default;
};

// "veln local root " and the first 12 characters of the root's fingerprint.
std::string RootNickname(std::string_view fingerprint);

// The stores of an operating system, in order: "darwin" the login keychain, "windows" the
// current user's root store, "android" none, anything else Chromium's shared NSS database
// (created when missing); then, except on Android, one NSS store per Firefox profile. `run`
// null means ExecRunner.
TrustStores storesFor(std::string_view os, Runner run);
TrustStores Stores(std::string_view os);

// Every Firefox profile directory (one holding cert9.db) under the home directory's
// .mozilla/firefox and snap/firefox/common/.mozilla/firefox, sorted.
std::vector<std::string> firefoxProfiles();

// The user's home directory, or "" when it cannot be determined.
std::string homeDir();

// One result per store, in store order.
std::vector<Result> InstallRoot(const Deadline& deadline, const TrustStores& stores,
                                std::string_view pem, std::string_view nickname);
// As InstallRoot; PEM that holds no certificate gives the single failed result "all".
std::vector<Result> RemoveRoot(const Deadline& deadline, const TrustStores& stores,
                               std::string_view pem, std::string_view nickname);

// Everything a trust installation does for a local authority: removes a superseded root, then
// installs the current one and, when at least one store took it, records the installation.
struct InstallOutcome {
  std::vector<Result> removed;
  std::vector<Result> installed;
  base::Result<> recorded;  // the recording's failure, if any
};
InstallOutcome InstallForCA(const Deadline& deadline, const TrustStores& stores, LocalCA* ca);

// Helpers, exposed for tests.
// A new file "veln-root-*.crt" in the temporary directory, mode 0600, holding `pem`; the
// returned cleanup deletes it.
base::Result<std::pair<std::string, std::function<void()>>> tempCert(std::string_view pem);
// SHA-1 of the certificate's DER, 40 upper-case hex digits.
std::string thumbprint(X509* cert);
// The first PEM block of any type, decoded as a certificate ("altls: the root is not PEM").
base::Result<X509Ptr> parseCertPEM(std::string_view pem);

}  // namespace altls
