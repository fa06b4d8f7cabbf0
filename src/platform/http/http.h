#pragma once
// The HTTP client, on libcurl: one request, one answer, with an overall time limit, a cap on the
// size of the answer, redirects and HTTP/2 where TLS's ALPN offers it.
//
// Certificates and host names are always verified, against the system's roots, or against the
// files named by SSL_CERT_FILE and SSL_CERT_DIR when those are set; both are read anew at each
// request. Proxies named in the environment (http_proxy and the like) are not used: a request
// goes through a proxy only when Request::proxy names one.
//
// Error messages name the method and URL ("post https://host/v1/bundle: timeout after 2s"), never
// request headers or bodies, which may hold secrets; a password in the URL is shown as "xxxxx".
//
// libcurl is not linked in: it is loaded when a request starts and unloaded when the last
// request in flight ends (see curl_lib.h), so that a long-running process does not keep it
// mapped after its few requests at start. A failure to load it is the request's error.
//
// Thread-safe: Do may be called from any number of threads at once. It sends no signals.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace platform::http {

// The request ran past Request::timeout.
inline constexpr base::ErrorKind ErrTimeout{"timeout"};
// The answer's body is longer than Request::max_body_bytes.
inline constexpr base::ErrorKind ErrBodyTooLarge{"response body too large"};

// Header lines in order; names compare without regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name` (any case), or "" when absent.
std::string_view HeaderValue(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "POST";
  std::string url;  // http:// or https:// only
  Headers headers;  // names must be tokens; names and values must not hold CR or LF
  std::string body;

  // One limit for the whole request: name resolution, connecting, TLS, every redirect and the
  // whole body. Zero or negative means no limit, as in common HTTP clients (connecting alone
  // then still gives up after libcurl's built-in five minutes).
  std::chrono::milliseconds timeout{0};

  // A longer body fails with ErrBodyTooLarge; no more than this is ever held in memory.
  std::size_t max_body_bytes = 4 << 20;

  // At most 10 redirects, then an error. As usual for HTTP clients, 301, 302 and 303 turn a POST
  // into a GET without a body; 307 and 308 repeat the request as it was. Without following, a
  // 3xx answer is returned like any other.
  bool follow_redirects = true;

  // Empty: connect directly. Otherwise a proxy URL, e.g. "socks5h://127.0.0.1:1080" (the proxy
  // resolves host names) or "socks5://..." (we resolve them).
  std::string proxy;

  // Empty: libcurl opens connections itself. Otherwise every connection is opened by this
  // function, given the URL's "host:port" with the host name unresolved, and returned connected:
  // a socket descriptor that libcurl then owns and closes. The system's resolver is never asked
  // about the host, and redirects are not followed, since a redirect's target would bypass the
  // function. An error it returns is the request's error.
  std::function<base::Result<int>(std::string_view address)> dial;
};

struct Response {
  int status = 0;   // of the last answer when redirects were followed
  Headers headers;  // of the last answer
  std::string body;
  std::string version;  // "HTTP/1.0", "HTTP/1.1", "HTTP/2" or "HTTP/3"
};

// Sends `request` and returns the final answer, whatever its status: a 404 or a 500 is a
// Response, not an error. Errors are transport failures (name resolution, connection, TLS,
// verification), an invalid request, too many redirects, ErrTimeout, ErrBodyTooLarge and a
// failure to load libcurl.
base::Result<Response> Do(const Request& request);

class CurlLib;

// Keeps libcurl loaded for as long as it lives, for an object that lives long and sends requests
// now and then: it saves loading and unloading the library around each of its requests. Holds
// nothing when loading fails; each request then reports the failure itself.
class KeepLoaded {
 public:
  KeepLoaded();
  KeepLoaded(const KeepLoaded&) = delete;
  KeepLoaded& operator=(const KeepLoaded&) = delete;
  ~KeepLoaded();

 private:
  std::unique_ptr<CurlLib> lib_;
};

// Helpers for messages about libcurl transfers, shared with other libcurl users.
// "2s", "1.5s", "300ms": short, and exact for whole milliseconds.
std::string FormatDuration(std::chrono::milliseconds d);
// The URL with the password of its user information, if any, replaced by "xxxxx".
std::string RedactUrl(std::string_view url);
// libcurl's texts start with a capital ("Failed to connect ..."); ours start in lower case.
// Acronyms ("SSL: ...") stay as they are, and trailing line breaks go.
std::string LowerFirstWord(std::string s);

}  // namespace platform::http
