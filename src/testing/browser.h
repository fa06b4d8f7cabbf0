#pragma once
// Runs the real browsers of this machine headless for tests: Chromium prints the DOM of one page,
// Firefox ESR loads one page and writes a screenshot. Each run has a deadline, starts the browser
// in a process group of its own and kills that whole group when the run ends, so no helper
// process of the browser outlives its test. Works as root (Chromium without its sandbox).
// Thread-compatible: runs on distinct profiles may go on from distinct threads.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace testing_support {

inline constexpr char kChromiumPath[] = "/usr/bin/chromium";
inline constexpr char kFirefoxPath[] = "/usr/bin/firefox-esr";

// What one browser run left behind.
struct BrowserRun {
  int exit_status = -1;                  // the browser's exit status, -1 when it was killed
  bool timed_out = false;                // killed because the deadline passed
  bool stopped = false;                  // ended early because stop_when said so
  std::string out;                       // standard output: the DOM for Chromium
  std::string err;                       // standard error, for failure messages
  std::chrono::milliseconds elapsed{0};  // from start to end
};

struct ChromiumOptions {
  // HOME of the browser, which must exist; Chromium reads the NSS database $HOME/.pki/nssdb.
  std::string home{};
  // When not 0, every request goes through the SOCKS5 proxy on 127.0.0.1 at this port (names are
  // resolved by the proxy; loopback addresses are proxied too).
  std::uint16_t socks_port = 0;
  // More switches, e.g. "--ignore-certificate-errors-spki-list=<base64>" or
  // "--host-resolver-rules=MAP name 127.0.0.1".
  std::vector<std::string> switches{};
  std::chrono::milliseconds deadline{60'000};
};

// True when Chromium is installed.
bool ChromiumAvailable();

// Loads `url` in headless Chromium with a fresh profile and returns the run; `out` holds the DOM
// as serialised after the load (empty when the page did not load). Errors: the
// browser cannot be started, or its profile directory cannot be made.
base::Result<BrowserRun> ChromiumDumpDom(const std::string& url, const ChromiumOptions& options);

// The network error Chromium gave for a page that did not load ("net::ERR_CERT_INVALID"), read
// from the run's standard error; "" when it reported none.
std::string ChromiumLoadError(const BrowserRun& run);

struct FirefoxOptions {
  // HOME of the browser, which must exist.
  std::string home{};
  // The profile directory, which must exist (see CreateFirefoxProfile); its user.js is written on
  // every run: quiet prefs (no first-run pages, telemetry, updates, captive-portal, safe-browsing
  // or other background traffic), then the proxy, then `prefs`.
  std::string profile{};
  // As for Chromium; DNS is done by the proxy (remote DNS). Loopback addresses are proxied too.
  std::uint16_t socks_port = 0;
  // More prefs as (name, JavaScript literal), e.g. {"network.dns.localDomains", "\"a.example\""}.
  std::vector<std::pair<std::string, std::string>> prefs{};
  // Firefox writes its certificate checks to standard error (see FirefoxRefusedCertificate).
  bool log_certificate_checks = false;
  // When set, asked with standard error so far every 50 ms while the browser runs; true ends the
  // run at once. Firefox never ends a screenshot run on its own when the page fails to load.
  std::function<bool(const std::string& err)> stop_when{};
  std::chrono::milliseconds deadline{60'000};
};

// True when Firefox ESR is installed.
bool FirefoxAvailable();

// Makes the profile directory `home`/.mozilla/firefox/`name` where the trust-store code looks for
// Firefox profiles: with an empty NSS database (cert9.db, made by the NSS certutil) and a
// profiles.ini naming it as the default. Returns the profile's path.
base::Result<std::string> CreateFirefoxProfile(const std::string& home, const std::string& name);

// True when standard error of a run with log_certificate_checks shows that Firefox refused a
// server's certificate.
bool FirefoxRefusedCertificate(const std::string& err);

// Loads `url` in headless Firefox ESR and writes a screenshot of it to `png`. Firefox cannot
// print the DOM; whether the page loaded is for the caller to tell from the server's side (with
// a certificate error no HTTP request is ever sent). Errors: the browser cannot be started, or the
// profile's user.js cannot be written.
base::Result<BrowserRun> FirefoxScreenshot(const std::string& url, const std::string& png,
                                           const FirefoxOptions& options);

// The browser's own version line ("Chromium 156.0...", "Mozilla Firefox 153.9.0esr"), or "" when
// it cannot be run.
std::string BrowserVersion(const std::string& path);

}  // namespace testing_support
