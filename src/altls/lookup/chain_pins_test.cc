#include "altls/lookup/chain_pins.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "platform/json/json.h"
#include "testing/tcp_server.h"

namespace altls {
namespace {

using testing_support::TcpServer;

const std::string kPin1 = "3 1 1 " + std::string(64, 'a');
const std::string kPin2 = "3 1 1 " + std::string(64, 'b');

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string Word(std::uint64_t v) {
  std::string w(24, '\0');
  for (int shift = 56; shift >= 0; shift -= 8) w.push_back(static_cast<char>(v >> shift));
  return w;
}

// An ABI (bytes,address,bool) value carrying `record`.
std::string Returned(const std::string& record, bool found = true) {
  std::string out = Word(96) + Word(0x1234) + Word(found ? 1 : 0) + Word(record.size()) + record;
  out.resize(out.size() + (32 - record.size() % 32) % 32, '\0');
  return out;
}

std::string HexResult(const std::string& ret) {
  return "0x" + platform::crypto::HexEncode(Bytes(ret));
}

TEST(ChainPins, EncodesTheRegistryCall) {
  const std::vector<std::uint8_t> call = encodeResolveCall("  _443._tcp.Shop.VELN.. ", " tlsa ");
  const std::string name = "_443._tcp.shop.veln";  // 19 bytes: one data word
  std::string want = std::string("\x90\x61\xb9\x23") + Word(64) + Word(96 + 32) +
                     Word(name.size()) + name + std::string(32 - name.size(), '\0') + Word(4) +
                     "TLSA" + std::string(28, '\0');
  EXPECT_EQ(call, Bytes(want));
  // An empty argument has a zero length word and no data words.
  EXPECT_EQ(encodeResolveCall("", "").size(), 4u + 4 * 32);

  const std::string body = ethCallBody("0xAbC", Bytes("\x01\x02"));
  EXPECT_EQ(
      body,
      R"({"jsonrpc":"2.0","id":1,"method":"eth_call","params":[{"data":"0x0102","to":"0xAbC"},"latest"]})");
}

TEST(ChainPins, DecodesReturnedValues) {
  const std::string chain(ErrChainUnavailable.text);
  base::Result<std::vector<std::uint8_t>> ok = decodeResolveResult(Bytes(Returned("300," + kPin1)));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, Bytes("300," + kPin1));
  base::Result<std::vector<std::uint8_t>> none = decodeResolveResult(Bytes(Returned("x", false)));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  std::string huge_length = Word(96) + Word(0) + Word(1) + Word(~0ull);
  std::string offset_out = Word(65) + Word(0) + Word(1);
  std::string offset_huge = Word(~0ull) + Word(0) + Word(1);
  struct Case {
    std::string ret;
    std::string message;
  } cases[] = {
      {std::string(95, '\0'),
       chain + ": the answer is 95 bytes, too short for (bytes,address,bool)"},
      {"", chain + ": the answer is 0 bytes, too short for (bytes,address,bool)"},
      {offset_out, chain + ": the answer's data offset points outside it"},
      {offset_huge, chain + ": the answer's data offset points outside it"},
      {huge_length,
       chain + ": the answer declares 18446744073709551615 bytes of record data but carries 0"},
      {Returned("abcdef").substr(0, 130),
       chain + ": the answer declares 6 bytes of record data but carries 2"},
  };
  for (const Case& c : cases) {
    base::Result<std::vector<std::uint8_t>> r = decodeResolveResult(Bytes(c.ret));
    ASSERT_FALSE(r) << c.message;
    EXPECT_TRUE(r.error().Is(ErrChainUnavailable));
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ChainPins, ReadsRecordText) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  struct Case {
    std::string record;
    std::size_t pins;
    nanoseconds ttl;
  } cases[] = {
      {"300," + kPin1 + "," + kPin2, 2, seconds(300)},
      {" 60 , " + kPin1 + " ,junk", 1, seconds(60)},
      {"1.5," + kPin1, 1, milliseconds(1500)},
      {"5m," + kPin1, 1, milliseconds(5)},
      {"-5," + kPin1, 1, seconds(-5)},
      {kPin1, 0, nanoseconds(0)},
      {"abc," + kPin1, 1, nanoseconds(0)},
      {"", 0, nanoseconds(0)},
  };
  for (const Case& c : cases) {
    const PinSet set = pinSetFromRdata(Bytes(c.record));
    EXPECT_EQ(set.Digests.size(), c.pins) << c.record;
    EXPECT_EQ(set.ttl, c.ttl) << c.record;
  }
  EXPECT_EQ(parseDuration("2h45m1.5s"), std::chrono::nanoseconds(9901500000000));
  EXPECT_FALSE(parseDuration("s"));
  EXPECT_FALSE(parseDuration("99999999999h"));
}

TEST(ChainPins, ReadsProviderReplies) {
  const std::string url = "https://user:secret@rpc.example/v1";
  const std::string ret = Returned("300," + kPin1);
  base::Result<std::vector<std::uint8_t>> ok =
      parseRPCReply(url, R"({"jsonrpc":"2.0","id":1,"result":")" + HexResult(ret) + "\"}");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, Bytes("300," + kPin1));
  // Either letter case of the hex digits; the "0x" prefix is optional.
  std::string upper = HexResult(ret).substr(2);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(parseRPCReply(url, R"({"result":")" + upper + "\"}"));

  const std::string shown = "rpc https://user:xxxxx@rpc.example/v1: ";
  struct Case {
    std::string body;
    std::string prefix;
  } cases[] = {
      {R"({"error":{"code":-32000,"message":"execution reverted"}})", shown + "execution reverted"},
      {"<html>", shown + "unreadable answer: "},
      {"[1]", shown + "unreadable answer: "},
      {R"({"result":7})", shown + "unreadable answer: "},
      {R"({"result":"0xzz"})", shown + "result is not hex: "},
      {R"({"result":"0X00"})", shown + "result is not hex: "},
      {R"({})", std::string(ErrChainUnavailable.text) + ": the answer is 0 bytes, too short"},
  };
  for (const Case& c : cases) {
    base::Result<std::vector<std::uint8_t>> r = parseRPCReply(url, c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
    EXPECT_EQ(r.error().message().find("secret"), std::string::npos);
  }
}

TEST(ChainPins, Agreement) {
  EXPECT_EQ(Agreement(0, 3), 2);
  EXPECT_EQ(Agreement(-1, 3), 2);
  EXPECT_EQ(Agreement(0, 1), 1);
  EXPECT_EQ(Agreement(5, 3), 3);
  EXPECT_EQ(Agreement(1, 3), 1);
}

// A JSON-RPC provider on loopback speaking plain HTTP/1.1, one request per connection.
struct Provider {
  enum class Mode { kAnswer, kStall };
  Mode mode = Mode::kAnswer;
  int status = 200;
  std::string body;
  std::mutex mu;
  std::vector<std::string> requests;
  std::unique_ptr<TcpServer> server;

  static std::unique_ptr<Provider> Start(Mode mode, int status, std::string body) {
    auto p = std::make_unique<Provider>();
    p->mode = mode;
    p->status = status;
    p->body = std::move(body);
    Provider* raw = p.get();
    auto s = TcpServer::Start([raw](int fd) { raw->Serve(fd); });
    if (!s) return nullptr;
    p->server = std::move(*s);
    return p;
  }
  std::string Url() const { return "http://" + server->Addr() + "/rpc"; }

  void Serve(int fd) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      const std::string b = testing_support::ReadExactly(fd, 1);
      if (b.empty()) return;
      head += b;
    }
    std::size_t length = 0;
    if (const std::size_t at = head.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(head.substr(at + 16));
    }
    const std::string req_body = testing_support::ReadExactly(fd, length);
    {
      std::lock_guard lock(mu);
      requests.push_back(head + req_body);
    }
    if (mode == Mode::kStall) {
      testing_support::ReadExactly(fd, 1);  // until the client or the server gives up
      return;
    }
    testing_support::WriteAllTo(fd, "HTTP/1.1 " + std::to_string(status) +
                                        " X\r\nContent-Length: " + std::to_string(body.size()) +
                                        "\r\nConnection: close\r\n\r\n" + body);
  }
};

std::string Reply(const std::string& record) {
  return R"({"jsonrpc":"2.0","id":1,"result":")" + HexResult(Returned(record)) + "\"}";
}

TEST(ChainPins, AgreesAcrossProviders) {
  const std::string chain(ErrChainUnavailable.text);
  const std::string rec = "120," + kPin1;
  using Mode = Provider::Mode;
  struct Spec {
    Mode mode;
    int status;
    std::string body;
  };
  struct Case {
    std::string what;
    std::vector<Spec> providers;
    int agreement;
    std::string error;  // empty: the lookup succeeds with kPin1
  } cases[] = {
      {"one provider is enough alone", {{Mode::kAnswer, 200, Reply(rec)}}, 0, ""},
      {"two of three agree; the third never answers",
       {{Mode::kStall, 200, ""},
        {Mode::kAnswer, 200, Reply(rec)},
        {Mode::kAnswer, 200, Reply(rec)}},
       0,
       ""},
      {"two providers disagree",
       {{Mode::kAnswer, 200, Reply(rec)}, {Mode::kAnswer, 200, Reply("120," + kPin2)}},
       0,
       chain + ": 2 providers answered about shop.veln and did not agree"},
      {"two of three fail",
       {{Mode::kAnswer, 429, "slow down"},
        {Mode::kAnswer, 429, "slow down"},
        {Mode::kAnswer, 200, Reply(rec)}},
       0,
       chain + ": only 1 of 3 providers answered, and 2 must agree: rpc http://"},
      {"garbage and an RPC error",
       {{Mode::kAnswer, 200, "\x01\x02garbage"},
        {Mode::kAnswer, 200,
         R"({"jsonrpc":"2.0","id":1,"error":{"code":3,"message":"execution reverted"}})"}},
       1,
       chain + ": only 0 of 2 providers answered, and 1 must agree: rpc http://"},
  };
  for (const Case& c : cases) {
    ChainPins chain_pins;  // destroyed after the providers, so no task waits for a stalled one
    std::vector<std::unique_ptr<Provider>> providers;
    for (const Spec& s : c.providers) {
      providers.push_back(Provider::Start(s.mode, s.status, s.body));
      ASSERT_TRUE(providers.back());
      chain_pins.RPCURLs.push_back(providers.back()->Url());
    }
    chain_pins.Registry = "0x00000000000000000000000000000000000000aa";
    chain_pins.Agreement = c.agreement;
    const Clock::time_point start = Clock::now();
    base::Result<PinSet> pins = chain_pins.PinsFor({}, "Shop.Veln.");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << c.what;
    if (c.error.empty()) {
      ASSERT_TRUE(pins) << c.what << ": " << pins.error().message();
      EXPECT_EQ(pins->Digests, std::vector<std::string>{std::string(64, 'a')}) << c.what;
      EXPECT_EQ(chain_pins.cache().size(), 1u);
    } else {
      ASSERT_FALSE(pins) << c.what;
      EXPECT_TRUE(pins.error().Is(ErrChainUnavailable));
      EXPECT_TRUE(pins.error().message().starts_with(c.error)) << pins.error().message();
      EXPECT_EQ(chain_pins.cache().size(), 0u);
    }
  }
}

TEST(ChainPins, SendsTheDocumentedRequestAndCaches) {
  auto p = Provider::Start(Provider::Mode::kAnswer, 429, "");
  ASSERT_TRUE(p);
  ChainPins chain_pins;
  chain_pins.RPCURLs = {p->Url()};
  chain_pins.Registry = "0xRegistry";
  base::Result<PinSet> pins = chain_pins.PinsFor({}, "shop.veln");
  ASSERT_FALSE(pins);
  EXPECT_EQ(pins.error().message(), std::string(ErrChainUnavailable.text) +
                                        ": only 0 of 1 providers answered, and 1 must agree: rpc " +
                                        p->Url() + ": HTTP 429");
  ASSERT_EQ(p->requests.size(), 1u);
  const std::string& req = p->requests[0];
  EXPECT_TRUE(req.starts_with("POST /rpc HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("Content-Type: application/json\r\n"), std::string::npos) << req;
  const std::string body = req.substr(req.find("\r\n\r\n") + 4);
  base::Result<platform::json::Value> v = platform::json::Parse(body);
  ASSERT_TRUE(v) << body;
  const auto& params = v->Find("params")->as_array();
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0].Find("to")->as_string(), "0xRegistry");
  EXPECT_EQ(params[0].Find("data")->as_string(),
            "0x" + platform::crypto::HexEncode(encodeResolveCall("_443._tcp.shop.veln", "TLSA")));
  EXPECT_EQ(params[1].as_string(), "latest");

  // An agreed empty record is an empty set, cached for 20 seconds.
  auto empty = Provider::Start(Provider::Mode::kAnswer, 200,
                               R"({"result":")" + HexResult(Returned("", false)) + "\"}");
  Clock::time_point now{};
  ChainPins cached;
  cached.RPCURLs = {empty->Url()};
  cached.Registry = "0xRegistry";
  cached.Now = [&now] { return now; };
  ASSERT_TRUE(cached.PinsFor({}, "shop.veln"));
  ASSERT_TRUE(cached.PinsFor({}, "shop.veln"));
  EXPECT_EQ(empty->requests.size(), 1u);
  now += std::chrono::seconds(20);
  base::Result<PinSet> again = cached.PinsFor({}, "shop.veln");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Empty());
  EXPECT_EQ(empty->requests.size(), 2u);
}

TEST(ChainPins, EveryConnectionGoesThroughTheDialer) {
  auto p = Provider::Start(Provider::Mode::kAnswer, 200, Reply("60," + kPin1));
  ASSERT_TRUE(p);
  std::atomic<int> dials{0};
  std::string dialled;
  ChainPins chain_pins;
  chain_pins.RPCURLs = {"http://rpc.veln.invalid:" + std::to_string(p->server->port()) + "/rpc"};
  chain_pins.Registry = "0xRegistry";
  // The provider's host name reaches the dialer unresolved; the dialer decides where it goes.
  chain_pins.Dial = [&](const Context& ctx, std::string_view network, std::string_view address) {
    ++dials;
    dialled = std::string(address);
    return SystemDialer()(ctx, network, p->server->Addr());
  };
  base::Result<PinSet> pins = chain_pins.PinsFor({}, "shop.veln");
  ASSERT_TRUE(pins) << pins.error().message();
  EXPECT_EQ(dials.load(), 1);
  EXPECT_EQ(dialled, "rpc.veln.invalid:" + std::to_string(p->server->port()));

  ChainPins failing;
  failing.RPCURLs = {p->Url()};
  failing.Registry = "0xRegistry";
  failing.Dial = [](const Context&, std::string_view, std::string_view) -> base::Result<Conn> {
    return base::Error::Msg("socks connect tcp 127.0.0.1:1080->x: connection refused");
  };
  pins = failing.PinsFor({}, "shop.veln");
  ASSERT_FALSE(pins);
  EXPECT_TRUE(pins.error().message().ends_with(
      ": post " + p->Url() + ": socks connect tcp 127.0.0.1:1080->x: connection refused"))
      << pins.error().message();
}

TEST(ChainPins, AStopRequestEndsTheWait) {
  ChainPins chain_pins;
  auto stalled = Provider::Start(Provider::Mode::kStall, 200, "");
  ASSERT_TRUE(stalled);
  chain_pins.RPCURLs = {stalled->Url(), stalled->Url()};
  chain_pins.Registry = "0xRegistry";
  std::stop_source stop;
  Context ctx;
  ctx.stop = stop.get_token();
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  const Clock::time_point start = Clock::now();
  base::Result<PinSet> pins = chain_pins.PinsFor(ctx, "shop.veln");
  stopper.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(pins);
  EXPECT_EQ(pins.error().message(), std::string(ErrChainUnavailable.text) +
                                        ": only 0 of 2 providers answered, and 2 must agree: "
                                        "operation canceled");
}

TEST(ChainPins, ConfigurationAndAddresses) {
  ChainPins unset;
  base::Result<PinSet> r = unset.PinsFor({}, "shop.veln");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), std::string(ErrChainUnavailable.text) +
                                     ": the in-app chain reader has no RPC or registry configured");
  r = unset.PinsFor({}, " ");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNoPin));

  ChainFirst first;
  first.Chain = &unset;
  base::Result<std::string> addr = first.AddrFor({}, "Shop.Veln");
  ASSERT_FALSE(addr);
  EXPECT_TRUE(addr.error().Is(ErrUnreachable));
  EXPECT_EQ(addr.error().message(),
            std::string(ErrUnreachable.text) + ": nothing can resolve Shop.Veln to an address");
}

}  // namespace
}  // namespace altls
