/*
 * Serves HTTP/1.1 requests from a client stream and relays each one to the named origin over a
 * pin-verified TLS connection, streaming the answer back. ServeConn reads each request through
 * BeastStream, which adapts Stream reads and writes to a deadline set per phase. Forward then
 * rewrites the request and either takes an idle origin connection from the Pool or dials one
 * through dialVerified. It skips interim answers, strips hop-by-hop headers and
 * Strict-Transport-Security, scans the start of an HTML body for self links, and streams the body
 * out. Connections that can stay open go back to the mutex-guarded Pool. Failures before an answer
 * head exists are answered by WriteError with errorPage's 502 page, and serveHTTP runs ServeConn
 * on one detached thread per accepted connection.
 */
#include "altls/bridge/bridge.h"

#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <poll.h>

#include "altls/bridge/diagnosis.h"

namespace altls {
namespace {

namespace http = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;

// A Stream seen as a Beast synchronous stream. Every read and write runs against `ctx`, which
// the caller moves forward between the phases of a request; the first failure is kept in `error`.
class BeastStream {
 public:
  BeastStream(Stream& s, Context deadline) : s_(s), ctx(std::move(deadline)) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      const net::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      base::Result<std::size_t> n =
          s_.Read(std::span(static_cast<std::uint8_t*>(b.data()), b.size()), ctx);
      if (!n) {
        error = n.error();
        ec = net::error::timed_out;
        return 0;
      }
      if (*n == 0) ec = net::error::eof;
      return *n;
    }
    ec = {};
    return 0;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    std::size_t total = 0;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      const net::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (base::Result<> r =
              s_.Write(std::span(static_cast<const std::uint8_t*>(b.data()), b.size()), ctx);
          !r) {
        error = r.error();
        ec = net::error::broken_pipe;
        return total;
      }
      total += b.size();
    }
    ec = {};
    return total;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  Stream& s_;
  Context ctx;
  std::optional<base::Error> error;
};

// The text of a failed Beast operation: the stream's own error when it failed underneath.
std::string FailureText(const BeastStream& s, const error_code& ec) {
  // When the stream itself failed, its error says more than the timed_out or broken_pipe code it
  // was mapped to for Beast.
  if (s.error) return s.error->message();
  if (ec == http::error::end_of_stream || ec == net::error::eof) return "EOF";
  return ec.message();
}

// Turns the five HTML-special characters into entities so host names and error texts cannot add
// markup to the diagnosis page; e.g. `a<b` becomes `a&lt;b`.
std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Headers that belong to one hop and never travel on.
constexpr http::field kHopByHop[] = {
    http::field::connection,    http::field::keep_alive, http::field::proxy_connection,
    http::field::proxy_authenticate, http::field::proxy_authorization, http::field::te,
    http::field::trailer,       http::field::transfer_encoding, http::field::upgrade,
};

template <class Fields>
void DropHopByHop(Fields& fields) {
  // Headers named by Connection are hop-by-hop too.
  std::vector<std::string> named;
  // Walks from the first Connection header while the following fields are also Connection,
  // collecting each comma-separated token as a header name to remove.
  for (auto it = fields.find(http::field::connection); it != fields.end() &&
                                                        it->name() == http::field::connection;
       ++it) {
    for (const auto& token : http::token_list(it->value())) named.emplace_back(token);
  }
  // Names are copied out first, so nothing is erased while the iterator walks the fields; the
  // Connection headers themselves go with kHopByHop.
  for (const std::string& n : named) fields.erase(n);
  for (http::field f : kHopByHop) fields.erase(f);
}

// True when the peer has closed or sent something unasked: an idle connection that cannot be
// reused.
bool Stale(OriginConn& conn) {
  // Bytes OpenSSL has already decrypted, or a socket that polls readable (data, EOF or error), on
  // a connection with no request outstanding mean it cannot carry a fresh request. poll with
  // timeout 0 returns at once, and a -1 failure also counts as stale because it is nonzero.
  if (SSL_pending(conn.ssl()) > 0) return true;
  pollfd p{SSL_get_fd(conn.ssl()), POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

}  // namespace

// Idle origin connections keyed by host; every thread serving through the same handler shares
// them, hence the mutex.
struct BridgeHandler::Pool {
  std::mutex mu;
  std::map<std::string, std::vector<std::unique_ptr<OriginConn>>> idle;

  std::unique_ptr<OriginConn> Take(const std::string& host) {
    std::lock_guard lock(mu);
    auto it = idle.find(host);
    // Takes the most recently returned connection first; stale ones are popped and destroyed until
    // a usable one turns up or the list is empty.
    while (it != idle.end() && !it->second.empty()) {
      std::unique_ptr<OriginConn> conn = std::move(it->second.back());
      it->second.pop_back();
      if (!Stale(*conn)) return conn;
    }
    return nullptr;
  }
  void Put(const std::string& host, std::unique_ptr<OriginConn> conn) {
    std::lock_guard lock(mu);
    std::vector<std::unique_ptr<OriginConn>>& list = idle[host];
    // Beyond kMaxIdlePerHost (4) the connection is not kept and is destroyed when `conn` leaves
    // scope.
    if (list.size() < kMaxIdlePerHost) list.push_back(std::move(conn));
  }
};

namespace {

// The origin-form of `target`: an absolute-form target ("http://name/path") loses its scheme and
// authority.
std::string OriginForm(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() &&
        boost::beast::iequals(target.substr(0, scheme.size()), scheme)) {
      const std::string_view rest = target.substr(scheme.size());
      const std::size_t slash = rest.find_first_of("/?");
      if (slash == std::string_view::npos) return "/";
      std::string out(rest.substr(slash));
      if (out.front() == '?') out.insert(out.begin(), '/');
      return out;
    }
  }
  return std::string(target);
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// 1xx, 204 and 304 answers carry no body, so they never have to be read until EOF.
bool BodyAllowed(unsigned status) { return status >= 200 && status != 204 && status != 304; }

}  // namespace

std::string errorPage(std::string_view host, const base::Error& err, bool zone_list_stale) {
  // Diagnose supplies the title, site, explanation and advice; each is escaped, and the title
  // appears both in <title> and <h1>.
  const Diagnosis d = Diagnose(host, err, zone_list_stale);
  const std::string title = Escape(d.Title);
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + title +
      "</title>\n<style>\n"
      "body{font-family:system-ui,sans-serif;font-size:16px;line-height:1.5;max-width:38rem;"
      "margin:4rem auto;padding:0 1rem}\n"
      "h1{font-size:1.3rem}\n"
      "code{background:#8881;padding:.1em .3em;border-radius:.2em}\n"
      "small{color:#888;display:block;margin-top:2rem}\n"
      "</style>\n</head>\n<body>\n<h1>" +
      title + "</h1>\n<p><code>" + Escape(d.Site) + "</code></p>\n<p>" +
      Escape(d.Explanation) + " " + Escape(d.Advice) + "</p>\n<small>" +
      Escape(d.Err.message()) + "</small>\n</body>\n</html>\n";
  return page;
}

std::shared_ptr<BridgeHandler> Bridge::Handler() const {
  // Each call builds a new handler holding its own copy of the Bridge and a new, empty pool.
  return std::make_shared<BridgeHandler>(*this);
}

BridgeHandler::BridgeHandler(Bridge bridge)
    : bridge_(std::move(bridge)), pool_(std::make_unique<Pool>()) {}
BridgeHandler::~BridgeHandler() = default;

base::Result<std::unique_ptr<OriginConn>> BridgeHandler::dialVerified(const Context& ctx,
                                                                      std::string_view name) {
  // Checks in order: a pin source exists, it yields pins for the host, the set is non-empty, an
  // address is found, and the TLS dial under those pins succeeds.
  const std::string host = hostOnly(name);
  if (!bridge_.Pins) return base::Error(ErrNoPin).Wrapf("%w: no pin source is configured");
  base::Result<PinSet> pins = bridge_.Pins->PinsFor(ctx, host);
  if (!pins) return pins.error();
  if (pins->Empty()) return base::Error(ErrNoPin).Wrapf("%w: " + host);
  base::Result<std::string> addr = originAddr(ctx, bridge_.OriginAddr, bridge_.Pins.get(), host);
  if (!addr) return addr.error();
  base::Result<std::unique_ptr<OriginConn>> conn =
      DialOrigin(ctx, bridge_.Dialer, *addr, host, *pins);
  if (!conn) return conn.error();
  // Called once per new dial, not per request, so later requests on a pooled connection report
  // nothing.
  if (bridge_.OnVerified) bridge_.OnVerified(host, *pins);
  return conn;
}

namespace {

// Everything one request needs on its way through the handler.
struct Exchange {
  // `client` and `ctx` are references, so an Exchange must not outlive the call that builds it.
  Stream& client;
  const Context& ctx;
  std::string host;
  bool keep_alive;
  bool head;
};

}  // namespace

// Answers with the diagnosis page; true when the client connection may serve another request.
static bool WriteError(const Bridge& bridge, const Exchange& x, const base::Error& err) {
  // OnError hears of the failure even when the page then cannot be written to the client.
  if (bridge.OnError) bridge.OnError(x.host, err);
  http::response<http::string_body> res(http::status::bad_gateway, 11);
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  if (!x.head) res.body() = errorPage(x.host, err, bridge.ZoneListStale);
  res.keep_alive(x.keep_alive);
  res.prepare_payload();
  // prepare_payload on the empty HEAD body sets a length of 0, so the length the GET page would
  // have replaces it afterwards.
  if (x.head) res.content_length(errorPage(x.host, err, bridge.ZoneListStale).size());
  BeastStream out(x.client, x.ctx.WithTimeout(kIdleTimeout));
  error_code ec;
  http::write(out, res, ec);
  // The client connection continues only if the page was fully written and the client asked for
  // keep-alive.
  return !ec && x.keep_alive;
}

struct BridgeHandler::Request {
  http::request<http::string_body> msg;
};

void BridgeHandler::ServeConn(Stream& client, const Context& ctx) {
  boost::beast::flat_buffer in;
  bool first = true;
  for (;;) {
    // poll cannot see bytes already in `in` or in the stream's own buffer, so it waits only when
    // both are empty. The first request gets kHeaderReadTimeout (10 s), later ones kIdleTimeout
    // (60 s).
    if (in.size() == 0 && !client.Buffered()) {
      const Context idle = ctx.WithTimeout(first ? kHeaderReadTimeout : kIdleTimeout);
      if (!AwaitReady(client.fd(), POLLIN, idle)) return;
    }
    first = false;
    BeastStream cs(client, ctx.WithTimeout(kHeaderReadTimeout));
    http::request_parser<http::string_body> parser;
    // A head over kMaxRequestHead or a body over kMaxRequestBody makes Beast fail, which ends the
    // connection without an answer.
    parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHead));
    parser.body_limit(kMaxRequestBody);
    error_code ec;
    http::read_header(cs, in, parser, ec);
    if (ec) return;  // gone, too slow, or not HTTP: there is nobody to answer
    // The bridge sends the 100 Continue itself because Expect is erased before forwarding; a
    // client that waits for it before sending the body would otherwise stall.
    if (boost::beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!client.Write(std::span(reinterpret_cast<const std::uint8_t*>(kContinue.data()),
                                  kContinue.size()),
                        cs.ctx)) {
        return;
      }
    }
    // The body gets its own kIdleTimeout deadline, separate from the head's.
    cs.ctx = ctx.WithTimeout(kIdleTimeout);
    http::read(cs, in, parser, ec);
    if (ec) return;
    Request req{parser.release()};
    if (!Forward(client, req, ctx)) return;
  }
}

bool BridgeHandler::Forward(Stream& client, Request& request, const Context& ctx) {
  http::request<http::string_body>& req = request.msg;
  // The Host header is reduced by hostOnly; keep-alive and HEAD are noted before the request is
  // rewritten for the origin.
  Exchange x{client, ctx, hostOnly(std::string(req[http::field::host])), req.keep_alive(),
             req.method() == http::verb::head};
  if (x.host.empty()) {
    return WriteError(bridge_, x,
                      base::Error(ErrNoPin).Wrapf("%w: the request carried no site name"));
  }
  // The request as the origin gets it.
  DropHopByHop(req.base());
  // Expect was already answered by ServeConn, and the client's X-Forwarded-For is dropped rather
  // than passed along.
  req.erase(http::field::expect);
  req.erase("X-Forwarded-For");
  req.set("X-Forwarded-Proto", "https");
  req.set(http::field::host, x.host);
  req.target(OriginForm(req.target()));
  req.version(11);
  // The origin is always asked to keep the connection so it can go back to the pool;
  // prepare_payload frames the fully read body, since Transfer-Encoding was dropped as hop-by-hop.
  req.keep_alive(true);
  req.prepare_payload();

  std::unique_ptr<OriginStream> origin;
  boost::beast::flat_buffer obuf;
  std::optional<http::response_parser<http::buffer_body>> rp;
  // At most two attempts: only the first may take a pooled connection, and only a failure on a
  // reused one leads to a second, which always dials.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<OriginConn> conn = attempt == 0 ? pool_->Take(x.host) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      base::Result<std::unique_ptr<OriginConn>> dialed = dialVerified(ctx, x.host);
      if (!dialed) return WriteError(bridge_, x, dialed.error());
      conn = std::move(*dialed);
    }
    origin = std::make_unique<OriginStream>(std::move(conn));
    BeastStream o(*origin, ctx.WithTimeout(kOriginResponseTimeout));
    error_code ec;
    http::write(o, req, ec);
    // Bytes left over from a failed first attempt must not be parsed as the new connection's
    // answer.
    obuf.clear();
    // Interim answers (100 Continue and the like) are read past.
    while (!ec) {
      // A fresh parser for every head, with no body size limit; for HEAD, skip(true) tells it no
      // body follows whatever Content-Length says.
      rp.emplace();
      rp->body_limit(boost::none);
      if (x.head) rp->skip(true);
      http::read_header(o, obuf, *rp, ec);
      // 1xx other than 101 loops back for the next head; e.g. 100 gives 100/100 = 1 and is read
      // past, while 200 gives 2 and breaks out.
      if (ec || rp->get().result_int() / 100 != 1 || rp->get().result_int() == 101) break;
    }
    if (!ec) break;
    // An idle connection the origin closed meanwhile: once more on a new one.
    if (reused && (o.error || ec == http::error::end_of_stream)) continue;
    const std::string text = FailureText(o, ec);
    // A stream failure or a clean close counts as unreachable; any other Beast error means the
    // bytes were not an HTTP answer.
    if (o.error || ec == http::error::end_of_stream) {
      return WriteError(bridge_, x,
                        base::Error(ErrUnreachable).Wrapf("%w: reading the answer: " + text));
    }
    return WriteError(bridge_, x, base::Error::Msg("altls: the site's answer is not HTTP: " + text));
  }

  // Reviewing the response: the origin's framing is kept, hop-by-hop headers and
  // Strict-Transport-Security are not.
  http::response<http::buffer_body>& res = rp->get();
  // Framing is read before DropHopByHop removes Transfer-Encoding; chunked is then set again, so
  // the client gets the origin's framing.
  const bool chunked = res.chunked();
  const bool has_length = rp->content_length().has_value();
  // With neither chunking nor a Content-Length, the body ends only when the origin closes, so the
  // client connection must close as well and client_keep turns false.
  const bool until_eof = BodyAllowed(res.result_int()) && !x.head && !chunked && !has_length;
  DropHopByHop(res.base());
  res.erase(http::field::strict_transport_security);
  if (chunked) res.chunked(true);
  res.version(11);
  const bool client_keep = x.keep_alive && !until_eof;
  res.keep_alive(client_keep);

  BeastStream o(*origin, ctx.WithTimeout(kOriginResponseTimeout));
  bool origin_failed = false;
  std::string ahead;
  // The prefix match is case-sensitive: `text/html; charset=utf-8` is scanned, `TEXT/HTML` is not.
  if (std::string_view(res[http::field::content_type]).starts_with("text/html")) {
    std::vector<char> buf(16384);
    // Holds back up to kSelfLinkScan (65536) body bytes before anything is sent; e.g. a 100 kB
    // page puts 65536 bytes in `ahead` and streams the rest below.
    while (!rp->is_done() && ahead.size() < kSelfLinkScan) {
      const std::size_t want = std::min(buf.size(), kSelfLinkScan - ahead.size());
      res.body().data = buf.data();
      res.body().size = want;
      error_code ec;
      http::read(o, obuf, *rp, ec);
      if (ec == http::error::need_buffer) ec = {};
      // buffer_body lowers `size` by the bytes it filled, so `want` minus what remains is the
      // amount that arrived.
      ahead.append(buf.data(), want - res.body().size);
      if (ec) {
        origin_failed = true;
        break;
      }
    }
    // Self links are only reported through OnError; the page itself goes out unchanged.
    const std::vector<std::string> links = absoluteSelfLinks(ahead, x.host);
    if (!links.empty() && bridge_.OnError) {
      bridge_.OnError(x.host,
                      base::Error(ErrSelfLinks).Wrapf("%w (e.g. " + Join(links, ", ") + ")"));
    }
  }

  // The serializer writes the head on its first call, then each body piece placed in res.body();
  // `more` false ends the body.
  http::serializer<false, http::buffer_body> sr(res);
  BeastStream cw(client, ctx.WithTimeout(kIdleTimeout));
  const auto emit = [&](char* data, std::size_t n, bool more) {
    // A null pointer with size 0 marks an empty piece, e.g. when `ahead` is empty for a non-HTML
    // answer.
    res.body().data = n > 0 ? data : nullptr;
    res.body().size = n;
    res.body().more = more;
    cw.ctx = ctx.WithTimeout(kIdleTimeout);
    error_code ec;
    http::write(cw, sr, ec);
    // need_buffer after a piece has been consumed is the serializer asking for the next one, not a
    // failure.
    if (ec == http::error::need_buffer) ec = {};
    return !ec;
  };
  // The head and `ahead` go out first even when `ahead` is empty; `more` is false once the body is
  // complete or the scan hit an origin error.
  if (!emit(ahead.data(), ahead.size(), !rp->is_done() && !origin_failed)) return false;
  std::vector<char> buf(64 * 1024);
  while (!rp->is_done() && !origin_failed) {
    o.ctx = ctx.WithTimeout(kOriginResponseTimeout);
    res.body().data = buf.data();
    res.body().size = buf.size();
    error_code ec;
    http::read(o, obuf, *rp, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      origin_failed = true;  // the answer is cut short; so is the browser's connection
      break;
    }
    if (!emit(buf.data(), buf.size() - res.body().size, !rp->is_done())) return false;
  }
  if (origin_failed) return false;
  // Only a connection the origin will keep open, with no unread bytes after the answer, returns to
  // the pool; Release hands back its OriginConn.
  if (rp->keep_alive() && obuf.size() == 0) pool_->Put(x.host, origin->Release());
  return client_keep;
}

base::Error serveHTTP(Listener& listener, const Bridge& bridge,
                      std::shared_ptr<base::WaitGroup> handlers) {
  // One handler, and so one pool, serves every connection from this listener.
  const std::shared_ptr<BridgeHandler> handler = bridge.Handler();
  for (;;) {
    base::Result<Conn> conn = listener.Accept();
    if (!conn) return conn.error();
    // Counted before the thread starts, so a Wait that begins later cannot miss it.
    if (handlers) handlers->Add();
    std::thread([serve = handler, handlers, c = std::move(*conn)]() mutable {
      {
        // The inner scope closes the client stream before the handler reference and OpenSSL's
        // thread state are released.
        SocketStream s(std::move(c));
        serve->ServeConn(s, Context{});
      }
      // This thread may hold the last reference to the handler and its origin connections, and
      // OpenSSL keeps per-thread state until the thread ends: both go before the thread counts
      // as ended.
      serve.reset();
      OPENSSL_thread_stop();
      if (handlers) handlers->Done();
    }).detach();
  }
}

}  // namespace altls
