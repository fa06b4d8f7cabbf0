/*
 * Starts headless Chromium, Firefox and the NSS certutil through one helper that spawns a program
 * in a new process group, polls it every 50 ms, and kills the whole group when it ends, when a
 * caller's predicate says stop, or at its deadline. Standard output and error go to files in a
 * temporary directory and are read into the BrowserRun only after the group is gone. Firefox runs
 * need CreateFirefoxProfile to have made the profile first. Each run then rewrites the profile's
 * user.js from the quiet prefs, the proxy settings and the caller's prefs, in that order.
 */
#include "testing/browser.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include "base/scope_exit.h"
#include "platform/fs/fs.h"
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {
namespace {

namespace fs = platform::fs;

// This sets both how often the child is checked and how often stop_when sees standard error; the
// 50 ms in the header's description of stop_when rests on this value.
constexpr auto kPollInterval = std::chrono::milliseconds(50);
// The NSS tool that makes the empty certificate database of a Firefox profile. Like the browsers
// it is given by absolute path, since posix_spawn does not search PATH.
constexpr char kCertutil[] = "/usr/bin/certutil";

// A missing or unreadable output file reads as empty, so a run that never wrote one still yields a
// BrowserRun.
std::string ReadOrEmpty(const std::string& path) {
  base::Result<std::string> text = fs::ReadFile(path);
  return text ? std::move(*text) : std::string();
}

// Runs `argv` with exactly `env` as the leader of a new process group, standard input from
// /dev/null. When the leader has ended, or `deadline` has passed, the whole group is killed; the
// leader is reaped only after that, so its group id cannot have been reused by then.
// `stop_when`, when set, is asked with standard error so far on every poll; true ends the run.
base::Result<BrowserRun> RunInGroup(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env,
                                    std::chrono::milliseconds deadline,
                                    const std::function<bool(const std::string&)>& stop_when = {}) {
  // Both output files live in this fresh directory and are read into the run at the end, so the
  // caller never deals with their paths.
  base::Result<fs::TempDir> dir = fs::TempDir::Create("veln-browser-io-");
  if (!dir) return dir.error().Wrap("start " + argv[0]);
  const std::string out_path = dir->Path("out");
  const std::string err_path = dir->Path("err");

  // Descriptors 0, 1 and 2 of the child are reopened here, with stdout and stderr truncated into
  // the two files. The ScopeExit frees the actions on every return path, including a failed spawn.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  base::ScopeExit destroy_actions([&] { posix_spawn_file_actions_destroy(&actions); });
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  base::ScopeExit destroy_attr([&] { posix_spawnattr_destroy(&attr); });
  // With POSIX_SPAWN_SETPGROUP and group 0 the child leads a new group whose id equals its pid.
  // That is what lets kill(-pid) reach every helper process the browser forks.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  // posix_spawn takes non-const char* arrays ending in nullptr. The strings stay owned by argv and
  // env, which outlive the call.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn reports failure through its return value rather than errno, hence strerror(rc).
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
  if (rc != 0) return base::Error::Msg("start " + argv[0] + ": " + std::strerror(rc));

  BrowserRun run;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + deadline;
  for (;;) {  // bounded by the deadline
    siginfo_t info{};
    // WNOWAIT reports the end without reaping the child. WNOHANG returns at once while the child
    // still runs, so the loop can also check stop_when and the deadline.
    const int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (w == 0 && info.si_pid == pid) break;  // ended; still a zombie, so the group id holds
    if (w < 0 && errno != EINTR) break;       // not our child any more: nothing left to wait for
    // Standard error is reread whole on each poll, so stop_when always sees everything written so
    // far and not just the new part.
    if (stop_when && stop_when(ReadOrEmpty(err_path))) {
      run.stopped = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) {
      run.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  ::kill(-pid, SIGKILL);
  // The group has been killed just before this, whatever ended the loop, so this blocking wait
  // returns once the leader is reaped; EINTR only retries it.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // exit_status keeps -1 when the run was stopped, timed out or ended by a signal. Only a leader
  // that exited on its own before any stop or deadline reports a status.
  if (!run.timed_out && !run.stopped && WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  run.out = ReadOrEmpty(out_path);
  run.err = ReadOrEmpty(err_path);
  return run;
}

// A JavaScript string literal for a pref's value.
std::string Quoted(const std::string& s) {
  // Only the double quote and backslash are escaped, and the whole string is wrapped in quotes:
  // the text a"b becomes "a\"b". Other characters, newlines included, pass through unchanged.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Prefs that keep a test run of Firefox quiet and repeatable: nothing is fetched but the page
// asked for, no first-run or what's-new pages, no checks for updates or a captive portal.
constexpr const char* kQuietPrefs[][2] = {
    {"app.normandy.enabled", "false"},
    {"app.shield.optoutstudies.enabled", "false"},
    {"app.update.auto", "false"},
    {"app.update.enabled", "false"},
    {"browser.aboutwelcome.enabled", "false"},
    {"browser.discovery.enabled", "false"},
    {"browser.newtabpage.enabled", "false"},
    {"browser.newtabpage.activity-stream.feeds.section.topstories", "false"},
    {"browser.newtabpage.activity-stream.feeds.snippets", "false"},
    {"browser.newtabpage.activity-stream.feeds.telemetry", "false"},
    {"browser.newtabpage.activity-stream.telemetry", "false"},
    {"browser.ping-centre.telemetry", "false"},
    {"browser.region.network.url", "\"\""},
    {"browser.region.update.enabled", "false"},
    {"browser.safebrowsing.blockedURIs.enabled", "false"},
    {"browser.safebrowsing.downloads.enabled", "false"},
    {"browser.safebrowsing.downloads.remote.enabled", "false"},
    {"browser.safebrowsing.malware.enabled", "false"},
    {"browser.safebrowsing.phishing.enabled", "false"},
    {"browser.safebrowsing.provider.google.updateURL", "\"\""},
    {"browser.safebrowsing.provider.google4.updateURL", "\"\""},
    {"browser.safebrowsing.provider.mozilla.updateURL", "\"\""},
    {"browser.search.geoip.url", "\"\""},
    {"browser.search.update", "false"},
    {"browser.shell.checkDefaultBrowser", "false"},
    {"browser.startup.homepage_override.mstone", "\"ignore\""},
    {"browser.startup.page", "0"},
    {"browser.tabs.warnOnClose", "false"},
    {"captivedetect.canonicalURL", "\"\""},
    {"datareporting.healthreport.uploadEnabled", "false"},
    {"datareporting.policy.dataSubmissionEnabled", "false"},
    {"datareporting.policy.firstRunURL", "\"\""},
    {"dom.push.connection.enabled", "false"},
    {"dom.push.serverURL", "\"\""},
    {"extensions.blocklist.enabled", "false"},
    {"extensions.getAddons.cache.enabled", "false"},
    {"extensions.update.enabled", "false"},
    {"media.gmp-manager.url", "\"\""},
    {"network.captive-portal-service.enabled", "false"},
    {"network.connectivity-service.enabled", "false"},
    {"network.dns.disablePrefetch", "true"},
    {"network.http.http3.enable", "false"},
    {"network.http.speculative-parallel-limit", "0"},
    {"network.prefetch-next", "false"},
    {"network.trr.mode", "5"},
    {"security.certerrors.mitm.priming.enabled", "false"},
    {"security.OCSP.enabled", "0"},
    {"security.remote_settings.crlite_filters.enabled", "false"},
    {"security.remote_settings.intermediates.enabled", "false"},
    {"services.settings.server", "\"\""},
    {"startup.homepage_welcome_url", "\"\""},
    {"toolkit.telemetry.enabled", "false"},
    {"toolkit.telemetry.server", "\"\""},
    {"toolkit.telemetry.unified", "false"},
};

}  // namespace

// This only checks that the fixed path is executable by this process; the browser is not run.
bool ChromiumAvailable() { return ::access(kChromiumPath, X_OK) == 0; }
bool FirefoxAvailable() { return ::access(kFirefoxPath, X_OK) == 0; }

base::Result<BrowserRun> ChromiumDumpDom(const std::string& url, const ChromiumOptions& options) {
  // Each call gets a fresh profile directory, so nothing from an earlier run is reused.
  base::Result<fs::TempDir> profile = fs::TempDir::Create("veln-chromium-");
  if (!profile) return profile.error().Wrap("chromium profile");
  // Without the background-networking switches Chromium waits on fetches that a closed network
  // never answers.
  std::vector<std::string> argv = {kChromiumPath,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile->path()};
  // A port of 0 adds no proxy switches, and Chromium connects directly.
  if (options.socks_port != 0) {
    argv.push_back("--proxy-server=socks5://127.0.0.1:" + std::to_string(options.socks_port));
    // Loopback names would otherwise bypass the proxy.
    argv.push_back("--proxy-bypass-list=<-loopback>");
  }
  // Caller switches go after the built-in ones and before --dump-dom, so the URL stays the final
  // argument.
  argv.insert(argv.end(), options.switches.begin(), options.switches.end());
  argv.insert(argv.end(), {"--dump-dom", url});
  // The environment holds only HOME and PATH. HOME decides which NSS database Chromium reads.
  return RunInGroup(argv, {"HOME=" + options.home, "PATH=/usr/bin:/bin"}, options.deadline);
}

std::string ChromiumLoadError(const BrowserRun& run) {
  // Headless Chromium's own line for a failed navigation; the DOM it prints then is empty.
  constexpr std::string_view kFailed = "Page load failed: ";
  // This takes the text after the first marker up to the end of its line. With no line break after
  // it, find_first_of yields npos and substr clips to the end of the string. For example, stderr
  // ending in "Page load failed: net::ERR_CERT_INVALID" gives "net::ERR_CERT_INVALID".
  const std::size_t at = run.err.find(kFailed);
  if (at == std::string::npos) return "";
  const std::size_t from = at + kFailed.size();
  return run.err.substr(from, run.err.find_first_of("\r\n", from) - from);
}

base::Result<std::string> CreateFirefoxProfile(const std::string& home, const std::string& name) {
  // The profile is a subdirectory named `name` under .mozilla/firefox, and profiles.ini in that
  // directory points to it by relative path.
  const std::string root = fs::Join(home, ".mozilla/firefox");
  const std::string dir = fs::Join(root, name);
  if (base::Result<> made = fs::MkdirAll(dir, 0700); !made) {
    return made.error().Wrap("firefox profile");
  }
  // profiles.ini is overwritten rather than merged. Only the last profile made under this HOME is
  // listed, as Profile0 and the default.
  base::Result<> ini =
      fs::WriteFile(fs::Join(root, "profiles.ini"),
                    "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=" + name +
                        "\nIsRelative=1\nPath=" + name + "\nDefault=1\n",
                    0600);
  if (!ini) return ini.error().Wrap("firefox profiles.ini");
  // certutil -N creates the NSS database in the profile. The sql: prefix selects the SQLite
  // database format, and --empty-password leaves the database without a password.
  base::Result<BrowserRun> db =
      RunInGroup({kCertutil, "-N", "-d", "sql:" + dir, "--empty-password"},
                 {"HOME=" + home, "PATH=/usr/bin:/bin"}, std::chrono::seconds(30));
  if (!db) return db.error().Wrap("firefox certificate database");
  // A certutil run that was killed or timed out also lands here, because its exit_status is -1.
  // Both of its outputs are folded into the message.
  if (db->exit_status != 0) {
    return base::Error::Msg("firefox certificate database: certutil -N failed: " + db->out +
                            db->err);
  }
  return dir;
}

base::Result<BrowserRun> FirefoxScreenshot(const std::string& url, const std::string& png,
                                           const FirefoxOptions& options) {
  std::string prefs;
  // Each pref becomes one user_pref line. The name is quoted, but the value is pasted as it
  // stands, so values must already be JavaScript literals such as false, 0 or a quoted string.
  auto pref = [&](const std::string& name, const std::string& value) {
    prefs += "user_pref(" + Quoted(name) + ", " + value + ");\n";
  };
  for (const auto& [name, value] : kQuietPrefs) pref(name, value);
  // With a port, remote DNS and an empty no_proxies_on list send host names and loopback addresses
  // through the SOCKS proxy as well.
  if (options.socks_port != 0) {
    pref("network.proxy.type", "1");
    pref("network.proxy.socks", Quoted("127.0.0.1"));
    pref("network.proxy.socks_port", std::to_string(options.socks_port));
    pref("network.proxy.socks_version", "5");
    pref("network.proxy.socks_remote_dns", "true");
    pref("network.proxy.no_proxies_on", "\"\"");
    pref("network.proxy.allow_hijacking_localhost", "true");
  } else {
    // Without a port the proxy type is still written, so every run sets it explicitly.
    pref("network.proxy.type", "0");
  }
  // Caller prefs are written last, after the quiet and proxy prefs.
  for (const auto& [name, value] : options.prefs) pref(name, value);
  if (base::Result<> w = fs::WriteFile(fs::Join(options.profile, "user.js"), prefs, 0600); !w) {
    return w.error().Wrap("firefox user.js");
  }
  std::vector<std::string> env = {"HOME=" + options.home, "PATH=/usr/bin:/bin", "MOZ_HEADLESS=1"};
  // The pipnss module at level 4 logs certificate checks to standard error, which is where
  // FirefoxRefusedCertificate and stop_when look.
  if (options.log_certificate_checks) env.push_back("MOZ_LOG=pipnss:4");
  // --no-remote keeps this run from handing the URL to another Firefox instance that is already
  // running.
  return RunInGroup({kFirefoxPath, "--headless", "--no-remote", "--profile", options.profile,
                     "--screenshot", png, url},
                    env, options.deadline, options.stop_when);
}

// This matches plain log text, so it can only match when the run had log_certificate_checks on.
bool FirefoxRefusedCertificate(const std::string& err) {
  // The TLS layer's own note once a certificate check has ended the handshake.
  return err.find("right after certificate verification failed") != std::string::npos;
}

std::string BrowserVersion(const std::string& path) {
  // A throwaway HOME keeps the version query away from any real profile.
  base::Result<fs::TempDir> home = fs::TempDir::Create("veln-browser-home-");
  if (!home) return "";
  base::Result<BrowserRun> run =
      RunInGroup({path, "--version"}, {"HOME=" + home->path(), "PATH=/usr/bin:/bin"},
                 std::chrono::seconds(30));
  // Any failure, including a nonzero exit or a kill after 30 s, yields "". Otherwise only the
  // first line of standard output is kept, or all of it when it has no newline.
  if (!run || run->exit_status != 0) return "";
  std::string line = run->out.substr(0, run->out.find('\n'));
  return line;
}

}  // namespace testing_support
