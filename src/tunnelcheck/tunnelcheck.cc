/*
 * Decides whether a tunnel carries traffic by sending one HTTP or HTTPS GET for a probe URL
 * through it and sorting the outcome into one of four fixed verdicts. Check first opens and drops
 * a plain TCP connection to the local proxy port, so a dead port gives check_unavailable. It then
 * hands CheckThrough a dial function that connects through that proxy with platform::socks5::Dial.
 * CheckThrough drives libcurl with its own callbacks: OpenSocket takes each connection from the
 * dial function, SockOpt tells libcurl the socket is already connected, and OnBody counts body
 * bytes up to a cap, all through one shared Transfer. A failed transfer becomes no_traffic, a
 * status outside 200–399 becomes wrong_answer, and anything else is ok.
 */
#include "tunnelcheck/tunnelcheck.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

#include <curl/curl.h>

#include "platform/http/curl_lib.h"
#include "platform/http/http.h"
#include <arpa/inet.h>
#include <netinet/in.h>

namespace tunnelcheck {
namespace {

using platform::http::CurlApi;
using platform::http::CurlEasyDeleter;
using platform::http::CurlFreeDeleter;
using platform::http::CurlLib;
using platform::http::CurlSlistDeleter;
using platform::http::CurlUrlDeleter;
using platform::http::FormatDuration;
using platform::http::LowerFirstWord;
using platform::socks5::Socket;

// The user-facing wording of one verdict: a stable code plus its title, detail and advice.
struct Texts {
  std::string_view code;
  std::string_view title;
  std::string_view detail;
  std::string_view advice;
};

// Used whenever the failure lies before the node: a dead local port, libcurl unavailable, a bad
// URL, or a failed option.
constexpr Texts kCheckUnavailable{
    "check_unavailable", "The connection could not be checked",
    "The check never reached the node: this app's own local proxy port did not answer, so nothing "
    "was asked of the node and nothing here says anything about it.",
    "Ours, not yours. Disconnect and connect again; if it repeats, the log has the reason."};
// Used when the transfer itself fails, including a failed dial through the proxy and a timeout.
constexpr Texts kNoTraffic{
    "no_traffic", "Connected, but nothing is getting through",
    "The connection to the node was established and then carried nothing: a test request through "
    "it got no reply at all. That is what it looks like from here when the node no longer accepts "
    "the credentials in this configuration, or when the node has moved and something else now "
    "answers at its address.",
    "The node credentials on this device are most likely out of date — import a fresh "
    "configuration. Trying another node first is worth a moment if the list has one."};
// Used when a response came back but its status is below 200, or 400 or above.
constexpr Texts kWrongAnswer{
    "wrong_answer", "Connected, but the wrong thing answered",
    "Traffic did cross the tunnel — a reply came back — but it was not the reply the check asked "
    "for. Either something sits between this device and the internet, or the node is not "
    "delivering traffic where it should.",
    "Try another node. If every node answers this way, the network you are on is intercepting the "
    "connection."};
constexpr Texts kOK{"ok", "The tunnel is carrying traffic",
                    "A test request went out through the node and came back.", "Nothing to do."};

// Status stays 0 for verdicts given before any response. Took is left unset for took() to fill.
Verdict verdict(const Texts& texts, std::optional<base::Error> err, int status = 0) {
  Verdict v;
  v.Code = texts.code;
  v.Title = texts.title;
  v.Detail = texts.detail;
  v.Advice = texts.advice;
  v.Status = status;
  v.Err = std::move(err);
  return v;
}

// A zero or negative timeout means kDefaultTimeout, so 0 ms and -5 ms both become the default.
std::chrono::milliseconds EffectiveTimeout(std::chrono::milliseconds timeout) {
  return timeout.count() <= 0 ? std::chrono::milliseconds(kDefaultTimeout) : timeout;
}

// An unset variable and one set to the empty string are treated alike, so an empty SSL_CERT_FILE
// sets no CURLOPT_CAINFO.
const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// The probe's scheme, host (an IPv6 host in brackets, as in the URL) and port.
struct Target {
  std::string scheme;
  std::string host;
  std::string port;
};

base::Result<Target> ParseTarget(const CurlApi& curl, const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl.url(), CurlUrlDeleter{&curl});
  if (!u) return base::Error::Msg("out of memory");
  if (CURLUcode rc = curl.url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return base::Error::Msg(LowerFirstWord(curl.url_strerror(rc)));
  }
  // Copies the part into a std::string and frees libcurl's buffer on return. A part libcurl cannot
  // give becomes nullopt.
  const auto part = [&u, &curl](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* raw = nullptr;
    if (curl.url_get(u.get(), which, &raw, flags) != CURLUE_OK || raw == nullptr) {
      return std::nullopt;
    }
    std::unique_ptr<char, CurlFreeDeleter> owned(raw, CurlFreeDeleter{&curl});
    return std::string(raw);
  };
  Target t;
  std::optional<std::string> scheme = part(CURLUPART_SCHEME, 0);
  std::optional<std::string> host = part(CURLUPART_HOST, 0);
  std::optional<std::string> port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || (*scheme != "http" && *scheme != "https")) {
    // With no scheme at all, the message ends after "scheme ".
    return base::Error::Msg("unsupported protocol scheme " + (scheme ? "\"" + *scheme + "\"" : ""));
  }
  if (!host || host->empty()) return base::Error::Msg("no host in request URL");
  if (!port) return base::Error::Msg("no port in request URL");
  t.scheme = *scheme;
  t.host = *host;
  t.port = *port;
  return t;
}

bool IsIPLiteral(const std::string& host) {
  if (host.starts_with('[')) return true;
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

// What libcurl's callbacks share with the check.
struct Transfer {
  // Points at the caller's dial function; the Transfer lives only for one easy_perform.
  const DialFunc* dial;
  std::string address;  // host:port of the probe
  // start plus the effective timeout, passed to every dial.
  Clock::time_point deadline;
  // The last dial failure. It takes precedence over libcurl's own text when the transfer fails.
  std::optional<base::Error> dial_error;
  // Bytes accepted so far, never above kMaxBodyBytes.
  std::size_t body_read = 0;
  bool body_capped = false;
};

// Every connection libcurl wants is opened by the dial function, already connected; the
// address libcurl resolved is a placeholder and is ignored.
curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr*) {
  Transfer& t = *static_cast<Transfer*>(user);
  base::Result<Socket> s = (*t.dial)("tcp", t.address, t.deadline);
  if (!s) {
    // Returning CURL_SOCKET_BAD makes libcurl fail the connect, while the real cause is kept here
    // for the verdict.
    t.dial_error = s.error();
    return CURL_SOCKET_BAD;
  }
  return s->release();  // libcurl closes it
}

// CURL_SOCKOPT_ALREADY_CONNECTED makes libcurl skip its own connect on the socket the dial
// function returned.
int SockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

std::size_t OnBody(char*, std::size_t size, std::size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  // Comparing against the remaining room cannot overflow, and body_read never exceeds the cap, so
  // the subtraction does not wrap. With a cap of 100 and 90 bytes read, a 10-byte chunk is taken
  // and an 11-byte chunk stops the transfer.
  if (len > kMaxBodyBytes - t.body_read) {
    // Enough has been read: stopping here ends the transfer with a write error, which the
    // check knows to be its own doing.
    t.body_capped = true;
    return 0;
  }
  t.body_read += len;
  return len;
}

}  // namespace

// A Took that is already set is kept, so Check's outer call leaves CheckThrough's own measure in
// place, which does not include the local port probe.
Verdict took(Verdict v, Clock::time_point start) {
  if (v.Took == Clock::duration::zero()) v.Took = Clock::now() - start;
  return v;
}

Verdict CheckThrough(const DialFunc& dial, std::string_view probe_url,
                     std::chrono::milliseconds timeout) {
  const Clock::time_point start = Clock::now();
  timeout = EffectiveTimeout(timeout);
  const std::string url(probe_url);
  const std::string prefix = "get " + url + ": ";
  // Every unavailable verdict carries "get <url>: " before its cause, and status 0.
  const auto unavailable = [&](std::string_view cause) {
    return took(verdict(kCheckUnavailable, base::Error::Msg(prefix + std::string(cause))), start);
  };

  // Held until everything libcurl handed out below has been released.
  base::Result<CurlLib> lib = platform::http::AcquireCurl();
  if (!lib) return unavailable(lib.error().message());
  const CurlApi& curl = **lib;
  base::Result<Target> target = ParseTarget(curl, url);
  if (!target) return unavailable(target.error().message());
  std::unique_ptr<CURL, CurlEasyDeleter> easy(curl.easy_init(), CurlEasyDeleter{&curl});
  if (!easy) return unavailable("cannot initialise libcurl");
  CURL* h = easy.get();

  // The address is host:port, e.g. "[::1]:8080" for a bracketed IPv6 host, because ParseTarget
  // keeps the brackets. body_read and body_capped start at 0 and false.
  Transfer transfer{&dial, target->host + ":" + target->port, start + timeout, std::nullopt};
  // A host name must reach the proxy unresolved, so libcurl is handed a placeholder address
  // for it and never asks the system's resolver; the dial function gets the name.
  std::unique_ptr<curl_slist, CurlSlistDeleter> resolve(nullptr, CurlSlistDeleter{&curl});
  if (!IsIPLiteral(target->host)) {
    const std::string entry = target->host + ":" + target->port + ":127.0.0.1";
    resolve.reset(curl.slist_append(nullptr, entry.c_str()));
    if (!resolve) return unavailable("out of memory");
  }
  // libcurl writes its detailed message here. If it stays empty, easy_strerror's text is used
  // instead.
  char error_text[CURL_ERROR_SIZE] = "";

  CURLcode rc = CURLE_OK;
  // After the first failing option the later calls do nothing, so rc keeps the first error.
  const auto set = [&rc, &curl, h](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl.easy_setopt(h, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, error_text);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // The CA file or directory is set only when the variable is non-empty.
  if (const char* file = NonEmptyEnv("SSL_CERT_FILE")) set(CURLOPT_CAINFO, file);
  if (const char* dir = NonEmptyEnv("SSL_CERT_DIR")) set(CURLOPT_CAPATH, dir);
  set(CURLOPT_PROXY, "");  // the dial function is the only way out; no proxy from the environment
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<long long>(timeout.count(), LONG_MAX)));
  set(CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  set(CURLOPT_OPENSOCKETDATA, &transfer);
  set(CURLOPT_SOCKOPTFUNCTION, SockOpt);
  set(CURLOPT_WRITEFUNCTION, OnBody);
  set(CURLOPT_WRITEDATA, &transfer);
  // Only host names get the resolve entry; an IP literal is dialled as given.
  if (resolve) set(CURLOPT_RESOLVE, resolve.get());
  if (rc != CURLE_OK) return unavailable(LowerFirstWord(curl.easy_strerror(rc)));

  rc = curl.easy_perform(h);
  long status = 0;
  // Read even after a failure. With no response it stays 0, and that becomes the verdict's Status.
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const int code = static_cast<int>(status);
  // Hitting the body cap is OnBody's own stop, so such a response counts as answered; any other
  // write error does not.
  const bool answered = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && transfer.body_capped);
  if (!answered) {
    std::string cause;
    // Causes are chosen in order: the dial failure, then the timeout, then libcurl's detailed
    // text, then its generic text.
    if (transfer.dial_error) {
      cause = transfer.dial_error->message();
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      cause = "timeout after " + FormatDuration(timeout);
    } else {
      cause = LowerFirstWord(error_text[0] != '\0' ? error_text : curl.easy_strerror(rc));
    }
    return took(verdict(kNoTraffic, base::Error::Msg(prefix + cause), code), start);
  }
  // Redirects are not followed, so a 3xx is judged as it stands: 204 and 302 give ok, while 199
  // and 404 give wrong_answer.
  if (code < 200 || code >= 400) {
    return took(
        verdict(kWrongAnswer,
                base::Error::Msg("unexpected status " + std::to_string(code) + " from " + url),
                code),
        start);
  }
  return took(verdict(kOK, std::nullopt, code), start);
}

Verdict Check(std::string_view proxy_addr, std::string_view probe_url,
              std::chrono::milliseconds timeout) {
  const Clock::time_point start = Clock::now();
  timeout = EffectiveTimeout(timeout);
  // The local probe waits at most kLocalDialTimeoutCap, even when the overall timeout is longer.
  const auto local_dial =
      std::min<std::chrono::milliseconds>(timeout, std::chrono::milliseconds(kLocalDialTimeoutCap));
  // A plain connection first, closed at once: it only proves that the port answers, so that a
  // dead local port is told apart from a node that carries nothing.
  base::Result<Socket> probe = platform::socks5::DialTCP(proxy_addr, start + local_dial);
  if (!probe) {
    return took(
        verdict(kCheckUnavailable, base::Error::Msg("local proxy " + std::string(proxy_addr) +
                                                    ": " + probe.error().message())),
        start);
  }
  probe = Socket();
  const std::string proxy(proxy_addr);
  // The network argument is ignored, and the proxy address is captured by value, so the dial does
  // not depend on proxy_addr's storage.
  const DialFunc dial = [proxy](std::string_view, std::string_view address,
                                Clock::time_point deadline) {
    return platform::socks5::Dial(proxy, address, deadline);
  };
  // The whole check, local probe included, shares one timeout measured from start.
  return took(CheckThrough(dial, probe_url, timeout), start);
}

}  // namespace tunnelcheck
