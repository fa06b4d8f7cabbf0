/*
 * Looks up a name's pins by having every configured JSON-RPC provider, each on its own detached
 * thread, run the registry's resolve call, and accepts a record only once enough providers return
 * identical bytes. abiEncodeStrings builds the call data, ethCallBody wraps it, ethCall sends it,
 * and parseRPCReply and decodeResolveResult turn each reply into raw record bytes. pinSetFromRdata
 * makes those bytes a PinSet whose TTL parseDuration reads. Answers reach the waiting caller
 * through a shared AnswerQueue, while the shared Tasks counter lets the destructor wait for every
 * thread. PinsFor consults the cache first and stores only agreed results.
 */
#include "altls/lookup/chain_pins.h"

#include <cmath>
#include <deque>
#include <map>
#include <optional>
#include <thread>

#include "base/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/http/http.h"
#include "platform/json/json.h"
#include <openssl/crypto.h>

namespace altls {
namespace {

namespace json = platform::json;

// The registry's resolve function, as the first four bytes of the call data.
constexpr std::array<std::uint8_t, 4> kResolveSelector = {0x90, 0x61, 0xb9, 0x23};
// Size of one ABI word in bytes; head values, lengths and padded strings are all multiples of it.
constexpr std::size_t kWord = 32;

// An ErrChainUnavailable error with `detail` after it, so callers can match the kind and still
// read the cause.
base::Error Chain(const std::string& detail) {
  return base::Error(ErrChainUnavailable).Wrapf("%w: " + detail);
}

// Appends one 32-byte big-endian word: 24 zero bytes, then the 8 bytes of `v`.
void PutWord(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 24; ++i) out.push_back(0);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Rounds up to whole words: 0 stays 0, 1 and 32 give 32, 33 gives 64.
std::size_t RoundUp(std::size_t n) { return (n + kWord - 1) / kWord * kWord; }

// An ABI dynamic string: its length word, then its bytes zero-padded to a word boundary; "ab"
// takes 32 + 32 bytes.
void PutString(std::vector<std::uint8_t>& out, std::string_view s) {
  PutWord(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
  out.resize(out.size() + RoundUp(s.size()) - s.size(), 0);
}

// The last 8 bytes of the word at `off`, big-endian. REQUIRES: off + 32 <= ret.size().
std::uint64_t WordTail(std::span<const std::uint8_t> ret, std::size_t off) {
  std::uint64_t v = 0;
  for (std::size_t i = off + 24; i < off + kWord; ++i) v = (v << 8) | ret[i];
  return v;
}

// One provider's outcome: the decoded record bytes, or the error that ended its call with `raw`
// left empty.
struct answer {
  std::vector<std::uint8_t> raw;
  std::optional<base::Error> err;
};

// Holds every provider's answer of one lookup; no task ever waits to deliver.
struct AnswerQueue {
  std::mutex mu;  // guards answers
  std::condition_variable ready;
  std::deque<answer> answers;
};

}  // namespace

// Example: configured 0 with one provider gives 2, capped to 1; configured 5 with three providers
// gives 3.
int Agreement(int configured, int providers) {
  const int need = configured > 0 ? configured : 2;
  return need < providers ? need : providers;
}

std::vector<std::uint8_t> abiEncodeStrings(std::span<const std::uint8_t, 4> selector,
                                           std::string_view first, std::string_view second) {
  std::vector<std::uint8_t> out(selector.begin(), selector.end());
  out.reserve(4 + 5 * kWord + RoundUp(first.size()) + RoundUp(second.size()));
  // Offsets count from after the selector: the first string starts after the two head words (64),
  // the second after the first's length word and padded bytes; for "ab" that is 3*32 + 32 = 128.
  PutWord(out, 2 * kWord);                          // offset of the first argument
  PutWord(out, 3 * kWord + RoundUp(first.size()));  // offset of the second argument
  PutString(out, first);
  PutString(out, second);
  return out;
}

std::vector<std::uint8_t> encodeResolveCall(std::string_view owner, std::string_view type) {
  std::string name = base::AsciiLower(base::TrimSpace(owner));
  while (!name.empty() && name.back() == '.') name.pop_back();
  return abiEncodeStrings(kResolveSelector, name, base::AsciiUpper(base::TrimSpace(type)));
}

std::string ethCallBody(std::string_view registry, std::span<const std::uint8_t> data) {
  // Keys of the call object in sorted order: data, then to.
  json::Value call = json::Value::MakeObject(
      {{"data", json::Value::String("0x" + platform::crypto::HexEncode(data))},
       {"to", json::Value::String(std::string(registry))}});
  json::Value request = json::Value::MakeObject(
      {{"jsonrpc", json::Value::String("2.0")},
       {"id", json::Value::Int(1)},
       {"method", json::Value::String("eth_call")},
       {"params", json::Value::MakeArray({std::move(call), json::Value::String("latest")})}});
  return json::Write(request);
}

base::Result<std::vector<std::uint8_t>> parseRPCReply(std::string_view url, std::string_view body) {
  const std::string shown = "rpc " + platform::http::RedactUrl(url) + ": ";
  base::Result<json::Value> reply = json::Parse(body);
  // A reply that parses but is not an object becomes a failure, so the next line reports both
  // cases alike.
  if (reply && !reply->is_object()) reply = base::Error::Msg("the answer is not an object");
  if (!reply) return base::Error::Msg(shown + "unreadable answer: " + reply.error().message());
  // A non-null error member wins over any result: its string message, or empty text when the
  // message is missing or null, becomes the error; any other shape is reported as malformed.
  if (const json::Value* error = reply->Find("error"); error != nullptr && !error->is_null()) {
    const json::Value* message = error->is_object() ? error->Find("message") : nullptr;
    if (!error->is_object() ||
        (message != nullptr && !message->is_null() && !message->is_string())) {
      return base::Error::Msg(shown + "unreadable answer: malformed error member");
    }
    return base::Error::Msg(shown + (message != nullptr && message->is_string()
                                         ? message->as_string()
                                         : std::string()));
  }
  std::string result;
  // A missing or null result is not an error here; the empty text goes on to decoding.
  if (const json::Value* r = reply->Find("result"); r != nullptr && !r->is_null()) {
    if (!r->is_string()) {
      return base::Error::Msg(shown + "unreadable answer: result is not a string");
    }
    result = r->as_string();
  }
  std::string_view hex = result;
  if (hex.starts_with("0x")) hex.remove_prefix(2);
  std::optional<platform::crypto::Bytes> bytes = platform::crypto::HexDecode(hex);
  if (!bytes) return base::Error::Msg(shown + "result is not hex: invalid hex text");
  return decodeResolveResult(*bytes);
}

base::Result<std::vector<std::uint8_t>> decodeResolveResult(std::span<const std::uint8_t> ret) {
  // The head is three words (data offset, address, flag), so anything shorter cannot be read.
  if (ret.size() < 3 * kWord) {
    return Chain("the answer is " + std::to_string(ret.size()) +
                 " bytes, too short for (bytes,address,bool)");
  }
  // The flag is the last byte of the third word; only exactly 1 means a record exists, and any
  // other value gives empty bytes, not an error.
  if (ret[3 * kWord - 1] != 1) return std::vector<std::uint8_t>();  // no record
  const std::uint64_t offset = WordTail(ret, 0);
  // Size is at least 96 here, so size - 32 cannot wrap; the check keeps the length word at
  // `offset` inside the buffer.
  if (offset > ret.size() - kWord) return Chain("the answer's data offset points outside it");
  const std::size_t at = static_cast<std::size_t>(offset);
  const std::uint64_t length = WordTail(ret, at);
  // Example: 160 bytes with offset 96 leave 32 bytes after the length word, so a declared length
  // of 40 fails.
  const std::size_t carried = ret.size() - at - kWord;
  if (length > carried) {
    return Chain("the answer declares " + std::to_string(length) +
                 " bytes of record data but carries " + std::to_string(carried));
  }
  const auto first = ret.begin() + static_cast<std::ptrdiff_t>(at + kWord);
  return std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(length));
}

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  static const std::map<std::string_view, double> kUnits = {
      {"ns", 1.0}, {"us", 1e3}, {"\xC2\xB5s", 1e3}, {"\xCE\xBCs", 1e3},
      {"ms", 1e6}, {"s", 1e9},  {"m", 60e9},        {"h", 3600e9}};
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare 0, signed or not, is the only number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      digits = true;
      ++i;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i] - '0') * scale;
        scale /= 10;
        digits = true;
        ++i;
      }
    }
    if (!digits || value > 1e30L) return std::nullopt;
    std::size_t j = i;
    while (j < s.size() && s[j] != '.' && (s[j] < '0' || s[j] > '9')) ++j;
    const auto unit = kUnits.find(s.substr(i, j - i));
    if (unit == kUnits.end()) return std::nullopt;
    // "2h45m" adds 2*3600e9 and 45*60e9, giving 9.9e12 ns; a number with no unit text finds no
    // entry and fails.
    total += value * unit->second;
    // The running total stays under about 9.2e18 ns, so the rounded result fits a signed 64-bit
    // count.
    if (total > 9.2e18L) return std::nullopt;
    s.remove_prefix(j);
  }
  // Rounded to whole nanoseconds with the sign applied last, so "-1.5s" gives -1500000000.
  const auto ns = static_cast<std::int64_t>(std::llround(static_cast<double>(total)));
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

PinSet pinSetFromRdata(std::span<const std::uint8_t> rdata) {
  // The empty bytes that decodeResolveResult gives for a missing record become an empty set.
  if (rdata.empty()) return PinSet{};
  const std::string_view text(reinterpret_cast<const char*>(rdata.data()), rdata.size());
  const std::vector<std::string_view> pieces = base::Split(text, ',');
  std::vector<std::string> pins;
  // Every field after the first is a pin, trimmed; "300, a, b" gives pins a and b.
  for (std::size_t i = 1; i < pieces.size(); ++i) pins.emplace_back(base::TrimSpace(pieces[i]));
  PinSet set = NewPinSet(pins);
  // With "s" appended, "300" reads as 300 seconds; a TTL that parseDuration rejects leaves 0.
  const std::string ttl = std::string(base::TrimSpace(pieces[0])) + "s";
  set.ttl = parseDuration(ttl).value_or(std::chrono::nanoseconds(0));
  return set;
}

base::Result<std::vector<std::uint8_t>> ethCall(const Context& caller, const Dialer& dial,
                                                std::string_view url, std::string_view registry,
                                                std::span<const std::uint8_t> data) {
  const Context ctx = caller.WithTimeout(kRPCLimit);
  if (ctx.Stopped())
    return base::Error::Msg("rpc " + platform::http::RedactUrl(url) + ": operation canceled");
  platform::http::Request request;
  request.method = "POST";
  request.url = std::string(url);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = ethCallBody(registry, data);
  // At least 1 ms, so a deadline already reached still gives a positive timeout rather than zero
  // or negative.
  request.timeout =
      std::max(std::chrono::milliseconds(1),
               std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.deadline - Clock::now()));
  request.max_body_bytes = kMaxRPCBody;
  // The connection comes from the configured dialer under this call's context; release hands its
  // descriptor over to the HTTP client.
  request.dial = [&ctx, &dial](std::string_view address) -> base::Result<int> {
    base::Result<Conn> conn = DialerOr(dial)(ctx, "tcp", address);
    if (!conn) return conn.error();
    return conn->release();
  };
  base::Result<platform::http::Response> response = platform::http::Do(request);
  if (!response) return response.error();
  if (response->status != 200) {
    return base::Error::Msg("rpc " + platform::http::RedactUrl(url) + ": HTTP " +
                            std::to_string(response->status));
  }
  return parseRPCReply(url, response->body);
}

// tasks_ is shared with the threads, so the mutex and condition stay alive while the last thread
// still holds the lock after dropping the count to zero.
ChainPins::~ChainPins() {
  std::unique_lock lock(tasks_->mu);
  tasks_->done.wait(lock, [this] { return tasks_->running == 0; });
}

base::Result<PinSet> ChainPins::PinsFor(const Context& ctx, std::string_view raw_name) {
  // The cache key and the registry owner both use this normalised form, so differently written
  // forms of one host share an entry.
  const std::string name = hostOnly(raw_name);
  if (name.empty()) return base::Error(ErrNoPin).Wrapf("%w: empty name");
  if (RPCURLs.empty() || Registry.empty()) {
    return Chain("the in-app chain reader has no RPC or registry configured");
  }
  if (std::optional<PinSet> hit = cache_.get(name, clockOf(Now))) return *hit;

  // Asks for the TLSA record of port 443 over TCP under the name.
  const std::vector<std::uint8_t> call = encodeResolveCall("_443._tcp." + name, "TLSA");
  const int n = static_cast<int>(RPCURLs.size());
  const int need = altls::Agreement(Agreement, n);

  auto queue = std::make_shared<AnswerQueue>();
  for (const std::string& url : RPCURLs) {
    {
      std::lock_guard lock(tasks_->mu);
      // Counted before the thread starts, so the destructor cannot miss a task that has not run
      // yet.
      ++tasks_->running;
    }
    // The thread may outlive this call, so it takes copies of the context, dialer, URL, registry
    // and call data, and shared owners of the queue and counter.
    std::thread([queue, tasks = tasks_, ctx, dial = Dial, url, registry = Registry, call] {
      base::Result<std::vector<std::uint8_t>> raw = ethCall(ctx, dial, url, registry, call);
      {
        std::lock_guard lock(queue->mu);
        queue->answers.push_back(raw ? answer{std::move(*raw), std::nullopt}
                                     : answer{{}, raw.error()});
      }
      queue->ready.notify_one();
      // OpenSSL keeps per-thread state until the thread ends; it goes before the thread counts
      // as ended, so that nothing of it outlives the owner's wait.
      OPENSSL_thread_stop();
      std::lock_guard lock(tasks->mu);
      if (--tasks->running == 0) tasks->done.notify_all();
    }).detach();
  }

  // Identical byte strings from different providers share one counter; the first to reach `need`
  // wins.
  std::map<std::vector<std::uint8_t>, int> counts;
  int answered = 0;
  std::optional<base::Error> last_error;
  for (int taken = 0; taken < n; ++taken) {
    answer a;
    {
      // The caller's stop request ends the wait; the tasks then finish on their own.
      std::unique_lock lock(queue->mu);
      // A stop request does not wake the condition, so it is polled every 50 ms.
      while (queue->answers.empty() && !ctx.Stopped()) {
        queue->ready.wait_for(lock, std::chrono::milliseconds(50));
      }
      if (queue->answers.empty()) {
        last_error = base::Error::Msg("operation canceled");
        break;
      }
      a = std::move(queue->answers.front());
      queue->answers.pop_front();
    }
    // Errors never count toward agreement; only the latest is kept, for the final message.
    if (a.err) {
      last_error = std::move(a.err);
      continue;
    }
    // Example: three providers with need 2 answering X, an error, then X: the second X reaches 2
    // and returns.
    if (++counts[a.raw] >= need) {
      PinSet pins = pinSetFromRdata(a.raw);
      cache_.put(name, pins, clockOf(Now));
      return pins;
    }
    ++answered;
  }
  // Fewer successes than `need` means agreement was impossible; otherwise enough answered but
  // their bytes differed, as with X, Y and an error when need is 2.
  if (answered < need) {
    return Chain("only " + std::to_string(answered) + " of " + std::to_string(n) +
                 " providers answered, and " + std::to_string(need) +
                 " must agree: " + (last_error ? last_error->message() : std::string("no error")));
  }
  return Chain(std::to_string(answered) + " providers answered about " + name +
               " and did not agree");
}

base::Result<PinSet> ChainFirst::PinsFor(const Context& ctx, std::string_view name) {
  // Chain is dereferenced without a check, so it must be set before any lookup.
  return Chain->PinsFor(ctx, name);
}

base::Result<std::string> ChainFirst::AddrFor(const Context& ctx, std::string_view name) {
  if (Addr == nullptr) {
    return base::Error(ErrUnreachable)
        .Wrapf("%w: nothing can resolve " + std::string(name) + " to an address");
  }
  return Addr->AddrFor(ctx, name);
}

}  // namespace altls
