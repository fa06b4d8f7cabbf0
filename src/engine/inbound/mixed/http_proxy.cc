// HTTP/1.x proxying: CONNECT tunnels, and absolute-form requests forwarded in origin form with
// the hop-by-hop headers removed. Message heads and body framing are parsed with Beast; bodies
// are streamed through a bounded buffer in the framing they arrived in.
#include <algorithm>
#include <array>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http.hpp>

#include "base/strings.h"
#include "engine/core/timeout.h"
#include "engine/inbound/mixed/http_target.h"
#include "engine/inbound/mixed/session_internal.h"

namespace engine::inbound::internal {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

// A request head larger than this is refused, so a client cannot grow our buffer unbounded.
constexpr std::uint32_t kHeadLimit = 64 * 1024;
constexpr std::size_t kBodyChunk = 16 * 1024;

template <bool kIsRequest>
using Parser = http::parser<kIsRequest, http::buffer_body>;

const char* const kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
const char* const kBadGateway =
    "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
const char* const kGatewayTimeout =
    "HTTP/1.1 504 Gateway Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// Marks a failure to write to the receiving side of a Forward, as against reading the sender.
inline constexpr base::ErrorKind ErrForwardWrite{"forward write failed"};

Error HttpError(const error_code& ec, std::string_view context) {
  return Error::Msg(ec.message()).Wrap(context);
}

// Feeds buffered bytes to the parser until the head is complete. ErrUnexpectedEof when the
// stream ends first (a kept-alive client leaving, or one that gave up mid-head).
template <bool kIsRequest>
net::awaitable<Result<void>> ReadHead(BufferedReader& in, Parser<kIsRequest>& p) {
  for (;;) {
    if (!in.data().empty()) {
      error_code ec;
      const std::size_t n = p.put(net::buffer(in.data()), ec);
      in.Consume(n);
      if (p.is_header_done()) co_return Result<void>{};
      if (ec && ec != http::error::need_more) co_return HttpError(ec, "parse head");
    }
    Result<std::size_t> got = co_await in.More();
    if (!got) co_return got.error();
    if (*got == 0) co_return Error(ErrUnexpectedEof).Wrap("parse head");
  }
}

// Fills the parser's body buffer from `in`. Returns when the buffer is full, the message is
// complete, or an error occurs.
template <bool kIsRequest>
net::awaitable<Result<void>> ReadBodySome(BufferedReader& in, Parser<kIsRequest>& p) {
  // Beast 1.81 asserts when a final chunk ("0\r\n") that asked for more bytes is offered again
  // with fewer than 5 bytes, so a peer sending a chunked body byte by byte could abort us.
  // After "need more", offer the bytes again only once 5 are buffered; a valid chunked body
  // always has that many left from a chunk header on, so waiting never stalls a valid peer.
  bool needs_more = false;
  for (;;) {
    if (!in.data().empty() && !(needs_more && in.data().size() < 5)) {
      error_code ec;
      const std::size_t n = p.put(net::buffer(in.data()), ec);
      in.Consume(n);
      if (ec == http::error::need_buffer || p.is_done()) co_return Result<void>{};
      if (ec && ec != http::error::need_more) co_return HttpError(ec, "parse body");
      needs_more = ec == http::error::need_more;
      if (!ec && n > 0) continue;
      // Bytes pile up only while a chunk header or the trailer is incomplete.
      if (in.data().size() > kHeadLimit) co_return Error::Msg("parse body: chunk header too long");
    }
    Result<std::size_t> got = co_await in.More();
    if (!got) co_return got.error();
    if (*got == 0) {
      error_code ec;
      p.put_eof(ec);
      if (ec) co_return HttpError(ec, "parse body");
      co_return Result<void>{};
    }
  }
}

// Writes what the serializer has ready until it is done or waits for more body.
template <bool kIsRequest>
net::awaitable<Result<void>> WriteSome(Stream& out,
                                       http::serializer<kIsRequest, http::buffer_body>& sr,
                                       bool header_only) {
  std::string pending;
  while (!sr.is_done() && !(header_only && sr.is_header_done())) {
    error_code ec;
    pending.clear();
    sr.next(ec, [&](error_code&, const auto& buffers) {
      for (const auto b : boost::beast::buffers_range_ref(buffers)) {
        pending.append(static_cast<const char*>(b.data()), b.size());
      }
    });
    if (ec == http::error::need_buffer) break;
    if (ec) co_return HttpError(ec, "serialize");
    Result<std::size_t> w = co_await out.Write(net::buffer(pending));
    if (!w) co_return w.error();
    sr.consume(pending.size());
  }
  co_return Result<void>{};
}

// Sends the parsed head (as modified by the caller) and streams the body from `in` to `out` in
// the message's own framing. `header_only` sends the head alone (responses to HEAD, 1xx, 204,
// 304, whose parser already knows there is no body).
template <bool kIsRequest>
net::awaitable<Result<void>> Forward(BufferedReader& in, Parser<kIsRequest>& p, Stream& out,
                                     bool header_only) {
  auto& msg = p.get();
  msg.body().data = nullptr;
  msg.body().size = 0;
  msg.body().more = !p.is_done();
  http::serializer<kIsRequest, http::buffer_body> sr{msg};
  if (header_only) co_return co_await WriteSome(out, sr, true);
  // The head goes out before any of the body is waited for: a client that sent
  // "Expect: 100-continue" sends its body only once the origin has seen the head and answered.
  sr.split(true);
  if (Result<void> w = co_await WriteSome(out, sr, true); !w) {
    co_return w.error().Also(ErrForwardWrite);
  }
  std::vector<char> buf(kBodyChunk);
  do {
    if (!p.is_done()) {
      msg.body().data = buf.data();
      msg.body().size = buf.size();
      if (Result<void> r = co_await ReadBodySome(in, p); !r) co_return r.error();
      // An empty buffer must be passed as none: the serializer would frame an empty chunk,
      // which reads as the last one.
      const std::size_t got = buf.size() - msg.body().size;
      msg.body().data = got > 0 ? buf.data() : nullptr;
      msg.body().size = got;
      msg.body().more = !p.is_done();
    } else {
      msg.body().data = nullptr;
      msg.body().size = 0;
      msg.body().more = false;
    }
    if (Result<void> w = co_await WriteSome(out, sr, false); !w) {
      co_return w.error().Also(ErrForwardWrite);
    }
  } while (!sr.is_done());
  co_return Result<void>{};
}

bool HasToken(std::string_view list, std::string_view token) {
  for (std::string_view item : base::Split(list, ',')) {
    item = base::TrimSpace(item);
    if (item.size() == token.size() &&
        std::equal(item.begin(), item.end(), token.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
  }
  return false;
}

// Removes the headers that concern only one hop, and every header the Connection header names.
// The body framing headers stay: the body is forwarded in the framing they describe.
template <class Fields>
void StripHopByHop(Fields& fields) {
  std::vector<std::string> named;
  for (const auto& value : {fields[http::field::connection], fields["Proxy-Connection"]}) {
    for (std::string_view item : base::Split(value, ',')) {
      item = base::TrimSpace(item);
      if (!item.empty()) named.emplace_back(item);
    }
  }
  for (const char* name : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                           "Proxy-Authorization", "TE", "Trailer", "Upgrade"}) {
    fields.erase(name);
  }
  for (const std::string& name : named) {
    if (HasToken("content-length,transfer-encoding,host", name)) continue;
    fields.erase(name);
  }
}

// Whether the client wants its connection kept after this request. HTTP/1.1 persists unless
// told to close; HTTP/1.0 only when it asks for keep-alive.
template <class Message>
bool ClientWantsKeepAlive(const Message& req) {
  const std::string_view conn = req[http::field::connection];
  const std::string_view proxy_conn = req["Proxy-Connection"];
  if (HasToken(conn, "close") || HasToken(proxy_conn, "close")) return false;
  if (req.version() >= 11) return true;
  return HasToken(conn, "keep-alive") || HasToken(proxy_conn, "keep-alive");
}

std::string FailureReply(const Error& e) {
  return e.Is(ErrTimeout) ? kGatewayTimeout : kBadGateway;
}

net::awaitable<void> ServeConnect(Session& s, Parser<true>& p) {
  const auto& req = p.get();
  std::optional<Destination> dest = ParseAuthority(req.target());
  if (!dest || !p.is_done()) {
    (void)co_await s.Send(kBadRequest);
    co_return;
  }
  s.meta().destination = std::move(*dest);
  const std::string established = req.version() == 10
                                      ? "HTTP/1.0 200 Connection established\r\n\r\n"
                                      : "HTTP/1.1 200 Connection established\r\n\r\n";
  Result<std::unique_ptr<Stream>> remote = co_await s.Connect(established);
  if (!remote) {
    if (!s.closed()) (void)co_await s.Answer(FailureReply(remote.error()));
    co_return;
  }
  if (Result<void> sent = co_await s.Answer(established); !sent) {
    s.Untrack(remote->get());
    (*remote)->Close();
    co_return;
  }
  co_await s.RelayWith(std::move(*remote));
}

// The outbound connection of a kept-alive client, reused while requests name the same origin.
struct Upstream {
  std::unique_ptr<Stream> stream;
  std::optional<BufferedReader> reader;
  Destination dest;

  void Reset(Session& s) {
    if (!stream) return;
    s.Untrack(stream.get());
    stream->Close();
    reader.reset();
    stream.reset();
  }
};

// One request's two directions, which run side by side. Used on the session's strand only.
struct Exchange {
  explicit Exchange(const net::any_io_executor& ex) : wait(ex), upload_end(ex) {
    upload_end.expires_at(net::steady_timer::time_point::max());
  }
  bool upload_finished = false;   // the upload side is done with the request, well or not
  bool upload_ok = false;         // ... and the whole request went up
  bool response_started = false;  // a response head came back
  bool timed_out = false;         // the origin did not answer within the idle timeout
  // The upstream connection may carry the next request. It is released only once both sides
  // are done: the upload side may have an operation pending on it until then.
  bool keep_upstream = false;
  // Paces the upload side once its part is done: it waits here for the response to start.
  net::steady_timer wait;
  // Cancelled when the upload side finishes, for a response side that waits for it.
  net::steady_timer upload_end;
};

// Sends the request head and streams its body up. Once the body is up (or the origin has stopped
// taking it), waits for the response to start, at most `idle`, then for the response side to
// finish. Returns early only when the client side fails or the origin never answers, which ends
// the exchange.
net::awaitable<void> Upload(Session& s, Parser<true>& p, Stream& out, Exchange& x,
                            std::chrono::steady_clock::duration idle) {
  Result<void> sent = co_await Forward(s.reader(), p, out, false);
  if (!sent && !sent.error().Is(ErrForwardWrite)) co_return;  // the client broke off
  // An origin that stops reading may still answer (413, say); the response side finds out.
  x.upload_finished = true;
  x.upload_ok = sent.has_value();
  x.upload_end.cancel();
  if (!x.response_started) {
    x.wait.expires_after(idle);
    auto [ec] = co_await x.wait.async_wait(kAwaitResult);
    if (!ec && !x.response_started) {
      x.timed_out = true;
      co_return;
    }
  }
  x.wait.expires_at(net::steady_timer::time_point::max());
  (void)co_await x.wait.async_wait(kAwaitResult);
}

// Relays the origin's interim responses and its final one to the client. Returns whether both
// connections may carry another request.
net::awaitable<bool> RelayResponse(Session& s, Upstream& up, Exchange& x, bool head,
                                   unsigned version, bool keep_client) {
  // Interim responses (100 Continue) go through as they are; the final one follows.
  for (int interim = 0;; ++interim) {
    Parser<false> rp;
    rp.header_limit(kHeadLimit);
    rp.body_limit(boost::none);
    if (head) rp.skip(true);
    if (Result<void> r = co_await ReadHead(*up.reader, rp); !r) {
      // No final response went out yet (an interim one may have), so one can still be sent.
      up.stream->Close();
      if (!s.closed()) (void)co_await s.Send(FailureReply(r.error()));
      co_return false;
    }
    if (!x.response_started) {
      // From now on the origin is talking: its silences count against the idle timeout again.
      x.response_started = true;
      x.wait.cancel();
      up.reader->set_read_timeout(s.options().idle_timeout);
    }
    auto& res = rp.get();
    const unsigned status = res.result_int();
    const bool informational = status >= 100 && status < 200 && status != 101;
    if (informational && interim < 8) {
      StripHopByHop(res);
      if (Result<void> w = co_await Forward(*up.reader, rp, s.client(), true); !w) {
        up.stream->Close();
        co_return false;
      }
      continue;
    }
    const bool keep_upstream = rp.keep_alive() && !rp.need_eof() && status != 101;
    bool keep = keep_client && !rp.need_eof() && status != 101;
    // A final answer before the whole request went up (an early 413, say): an origin that keeps
    // its connection still takes the rest of the body, so the client may go on; one that closes
    // takes nothing more, and the client is told to stop as well.
    if (!x.upload_finished && !keep_upstream) keep = false;
    StripHopByHop(res);
    if (!keep) {
      res.set(http::field::connection, "close");
    } else if (version == 10) {
      res.set(http::field::connection, "keep-alive");
    }
    const bool no_body = head || status == 204 || status == 304 || status < 200;
    if (Result<void> w = co_await Forward(*up.reader, rp, s.client(), no_body); !w) {
      up.stream->Close();
      co_return false;
    }
    if (!keep) {
      up.stream->Close();
      co_return false;
    }
    // Both connections carry on only once the request is through, bounded by the client's own
    // idle timeout on its body.
    if (!x.upload_finished) {
      (void)co_await x.upload_end.async_wait(kAwaitResult);
      // Woken otherwise only by the end of the exchange itself.
      if (!x.upload_finished) co_return false;
    }
    x.keep_upstream = keep_upstream && x.upload_ok;
    co_return x.upload_ok;
  }
}

// Forwards one absolute-form request and its response. Returns whether the client connection
// may carry another request.
net::awaitable<bool> ServeForward(Session& s, Parser<true>& p, Upstream& up) {
  auto& req = p.get();
  std::optional<AbsoluteTarget> target = ParseAbsoluteTarget(req.target());
  if (!target) {
    (void)co_await s.Send(kBadRequest);
    co_return false;
  }
  const bool keep_client = ClientWantsKeepAlive(req);
  StripHopByHop(req);
  req.target(target->origin_form);
  req.set(http::field::host, target->host_header);

  if (up.stream && !(up.dest == target->dest)) up.Reset(s);
  if (!up.stream) {
    s.meta().destination = target->dest;
    // A sniffing router sees the request as it will go to the origin.
    std::ostringstream head;
    head << req.base();
    Result<std::unique_ptr<Stream>> remote = co_await s.Connect({}, std::move(head).str());
    if (!remote) {
      if (!s.closed()) (void)co_await s.Send(FailureReply(remote.error()));
      co_return false;
    }
    up.stream = std::move(*remote);
    up.reader.emplace(*up.stream);
    up.reader->set_read_timeout(s.options().idle_timeout);
    up.dest = target->dest;
  }

  const bool head = req.method() == http::verb::head;
  const unsigned version = req.version();
  // The body goes up while the response comes down: a client that sent "Expect: 100-continue"
  // holds its body back until the interim answer arrives, and an origin may answer a large
  // upload before it has all of it. Until the origin starts answering, the upload's progress is
  // what keeps the exchange alive, not the origin's silence.
  using namespace net::experimental::awaitable_operators;
  Exchange x(co_await net::this_coro::executor);
  up.reader->set_read_timeout(std::nullopt);
  auto done = co_await (Upload(s, p, *up.stream, x, s.options().idle_timeout) ||
                        RelayResponse(s, up, x, head, version, keep_client));
  if (!x.keep_upstream) up.Reset(s);
  if (done.index() == 1) co_return std::get<1>(done);
  // The upload side ended the exchange: the client broke off, or the origin never answered.
  if (x.timed_out && !s.closed()) (void)co_await s.Send(kGatewayTimeout);
  co_return false;
}

}  // namespace

net::awaitable<void> ServeHttp(Session& s) {
  Upstream up;
  for (bool first = true;; first = false) {
    Parser<true> p;
    p.header_limit(kHeadLimit);
    p.body_limit(boost::none);
    Result<void> head = co_await WithTimeout(
        ReadHead(s.reader(), p), first ? s.options().handshake_timeout : s.options().idle_timeout,
        "read request head");
    if (!head) {
      const bool peer_gone = head.error().Is(ErrUnexpectedEof) || head.error().Is(ErrIo) ||
                             head.error().Is(ErrTimeout);
      if (!peer_gone) (void)co_await s.Send(kBadRequest);
      break;
    }
    if (p.get().method() == http::verb::connect) {
      up.Reset(s);
      co_await ServeConnect(s, p);
      co_return;
    }
    s.reader().set_read_timeout(s.options().idle_timeout);
    const bool again = co_await ServeForward(s, p, up);
    s.reader().set_read_timeout(std::nullopt);
    if (!again || s.closed()) break;
  }
  up.Reset(s);
}

}  // namespace engine::inbound::internal
