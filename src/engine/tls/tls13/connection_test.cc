// The record layer's stream phase between two connections on loopback TCP, keyed directly (no
// handshake): what an idle connection holds, how many records a read or a write takes at once,
// and raw bytes behind the last record.
#include "engine/tls/tls13/connection.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "engine/core/tcp_stream.h"
#include "engine/core/testing/coro.h"
#include "engine/core/testing/streams.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace engine::tls13::internal {
namespace {

using tcp = net::ip::tcp;
using engine::testing::Pattern;
using engine::testing::RunCo;

template <typename T>
T Must(base::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

// Passes everything through and keeps a copy of each write, so the records sent can be counted.
class RecordingStream final : public Stream {
 public:
  RecordingStream(std::unique_ptr<Stream> next, std::vector<std::string>& writes)
      : next_(std::move(next)), writes_(writes) {}
  net::awaitable<Result<std::size_t>> ReadSome(net::mutable_buffer buf) override {
    return next_->ReadSome(buf);
  }
  net::awaitable<Result<std::size_t>> Write(net::const_buffer buf) override {
    writes_.emplace_back(static_cast<const char*>(buf.data()), buf.size());
    return next_->Write(buf);
  }
  net::awaitable<Result<void>> WaitReadable() override { return next_->WaitReadable(); }
  net::awaitable<Result<void>> ShutdownWrite() override { return next_->ShutdownWrite(); }
  void Close() override { next_->Close(); }

 private:
  std::unique_ptr<Stream> next_;
  std::vector<std::string>& writes_;
};

struct Pair {
  std::unique_ptr<Connection> a;
  std::unique_ptr<Connection> b;
};

net::awaitable<Result<std::unique_ptr<Stream>>> Accept(tcp::acceptor& acceptor) {
  auto [ec, socket] = co_await acceptor.async_accept(kAwaitResult);
  if (ec) co_return SocketError(ec, "accept");
  co_return std::unique_ptr<Stream>(std::make_unique<TcpStream>(std::move(socket)));
}

// Two connections over loopback TCP, each direction keyed with its own secret; a's writes are
// recorded in `a_writes`.
net::awaitable<Result<Pair>> ConnectedPair(std::vector<std::string>& a_writes) {
  using namespace net::experimental::awaitable_operators;
  tcp::acceptor acceptor(co_await net::this_coro::executor,
                         tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  auto [accepted, connected] =
      co_await (Accept(acceptor) && engine::testing::ConnectTcp(acceptor.local_endpoint().port()));
  if (!accepted) co_return accepted.error();
  if (!connected) co_return connected.error();
  Pair p{std::make_unique<Connection>(
             std::make_unique<RecordingStream>(std::move(*connected), a_writes)),
         std::make_unique<Connection>(std::move(*accepted))};
  const CipherSuite* suite = FindCipherSuite(kTlsAes128GcmSha256);
  const std::vector<std::uint8_t> up(suite->hash_size, 0x11);
  const std::vector<std::uint8_t> down(suite->hash_size, 0x22);
  for (Result<void> r :
       {p.a->write_cipher().Init(*suite, up), p.b->read_cipher().Init(*suite, up),
        p.b->write_cipher().Init(*suite, down), p.a->read_cipher().Init(*suite, down)}) {
    if (!r) co_return r.error();
  }
  co_return p;
}

// Reads until `want` bytes came, with reads of `buf_size`; records the largest read.
net::awaitable<Result<std::string>> ReadFull(Connection& c, std::size_t want, std::size_t buf_size,
                                             std::size_t& largest) {
  std::string got;
  std::vector<char> buf(buf_size);
  while (got.size() < want) {
    Result<std::size_t> n = co_await c.ReadSome(net::buffer(buf));
    if (!n) co_return n.error();
    if (*n == 0) break;
    largest = std::max(largest, *n);
    got.append(buf.data(), *n);
  }
  co_return got;
}

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<Result<Pair>> p = RunCo(io_, ConnectedPair(a_writes_));
    ASSERT_TRUE(p && *p) << (p ? p->error().message() : "no result");
    a_ = std::move((*p)->a);
    b_ = std::move((*p)->b);
  }

  template <typename T>
  T Run(net::awaitable<Result<T>> work) {
    std::optional<Result<T>> r = RunCo(io_, std::move(work), std::chrono::seconds(20));
    if (!r) throw std::runtime_error("did not finish");
    return Must(std::move(*r));
  }

  // Sends what a_ has queued.
  void FlushA() {
    Run([&]() -> net::awaitable<Result<bool>> {
      Result<void> r = co_await a_->Flush();
      if (!r) co_return r.error();
      co_return true;
    }());
  }

  // Starts b_->WaitReadable in the background; `readable` turns true when it succeeds.
  void SpawnWaitReadable(bool& readable) {
    net::co_spawn(
        io_,
        [&]() -> net::awaitable<void> {
          Result<void> r = co_await b_->WaitReadable();
          readable = r.has_value();
        },
        net::detached);
  }

  net::io_context io_;
  std::vector<std::string> a_writes_;
  std::unique_ptr<Connection> a_;
  std::unique_ptr<Connection> b_;
};

// An idle connection keeps no record buffer: not after a bulk transfer, not while it waits to
// become readable, not after a short reply; and a close_notify that came with the last data is
// remembered, so waiting answers at once although the socket below stays open and silent.
TEST_F(ConnectionTest, IdleHoldsNoRecordBuffers) {
  const std::string bulk = Pattern(1 << 20, 3);
  std::size_t largest = 0;
  EXPECT_EQ(Run([&]() -> net::awaitable<Result<std::string>> {
              using namespace net::experimental::awaitable_operators;
              auto [w, r] = co_await (a_->Write(net::buffer(bulk)) &&
                                      ReadFull(*b_, bulk.size(), 32 * 1024, largest));
              if (!w) co_return w.error();
              co_return r;
            }()),
            bulk);
  EXPECT_EQ(a_->write_buffer_capacity(), 0u);
  EXPECT_EQ(b_->read_buffer_capacity(), 0u);

  bool readable = false;
  SpawnWaitReadable(readable);
  io_.run_for(std::chrono::milliseconds(100));
  io_.restart();
  EXPECT_FALSE(readable);
  EXPECT_EQ(b_->read_buffer_capacity(), 0u);
  EXPECT_EQ(b_->write_buffer_capacity(), 0u);
  EXPECT_EQ(Run(a_->Write(net::buffer("ping", 4))), 4u);
  io_.restart();
  io_.run_for(std::chrono::seconds(20));
  io_.restart();
  EXPECT_TRUE(readable);
  std::size_t unused = 0;
  EXPECT_EQ(Run(ReadFull(*b_, 4, 64, unused)), "ping");
  EXPECT_EQ(b_->read_buffer_capacity(), 0u);

  // Data and close_notify in one write below; the TCP connection stays open.
  const std::string last = "last words";
  ASSERT_TRUE(a_->Queue(ContentType::kApplicationData,
                        {reinterpret_cast<const std::uint8_t*>(last.data()), last.size()}));
  ASSERT_TRUE(a_->QueueAlert(AlertDescription::kCloseNotify));
  FlushA();
  EXPECT_EQ(a_->write_buffer_capacity(), 0u);
  EXPECT_EQ(Run(ReadFull(*b_, last.size(), 64 * 1024, unused)), last);
  Run([&]() -> net::awaitable<Result<bool>> {
    Result<void> r = co_await b_->WaitReadable();
    if (!r) co_return r.error();
    co_return true;
  }());
  EXPECT_EQ(Run(b_->ReadSome(net::buffer(&unused, 1))), 0u);
  EXPECT_EQ(b_->read_buffer_capacity(), 0u);
}

// Session tickets (and other records without data) do not make the stream readable: a relay
// waiting on an idle connection takes no buffer for them, and the ticket still reaches the sink.
TEST_F(ConnectionTest, TicketsAloneLeaveTheStreamWaiting) {
  int tickets = 0;
  b_->set_ticket_sink([&](const NewSessionTicketFields& t) {
    tickets += t.ticket.size() == 3 ? 1 : 100;
  });
  // lifetime, age_add, nonce (1), ticket (3), no extensions
  const std::vector<std::uint8_t> body = {0, 0, 0, 60, 1, 2, 3, 4, 1, 9, 0, 3, 7, 7, 7, 0, 0};
  std::vector<std::uint8_t> ticket;
  AppendHandshake(ticket, HandshakeType::kNewSessionTicket, body);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(a_->Queue(ContentType::kHandshake, ticket));
  FlushA();
  bool readable = false;
  SpawnWaitReadable(readable);
  io_.restart();
  io_.run_for(std::chrono::milliseconds(200));
  io_.restart();
  EXPECT_EQ(tickets, 2);
  EXPECT_FALSE(readable);
  EXPECT_EQ(b_->read_buffer_capacity(), 0u);

  EXPECT_EQ(Run(a_->Write(net::buffer("data", 4))), 4u);
  io_.restart();
  io_.run_for(std::chrono::seconds(20));
  io_.restart();
  EXPECT_TRUE(readable);
  std::size_t unused = 0;
  EXPECT_EQ(Run(ReadFull(*b_, 4, 64, unused)), "data");
  EXPECT_EQ(b_->read_buffer_capacity(), 0u);
}

// A large write leaves as full records, four to a write below; a read takes every whole record
// already received, as far as the caller's buffer goes.
TEST_F(ConnectionTest, RecordsPerWriteAndPerRead) {
  const std::string data = Pattern(4 * kMaxPlaintext + 100, 9);
  EXPECT_EQ(Run(a_->Write(net::buffer(data))), data.size());
  ASSERT_EQ(a_writes_.size(), 2u);
  std::vector<std::size_t> records;
  for (const std::string& w : a_writes_) {
    for (std::size_t at = 0; at + kRecordHeaderSize <= w.size();) {
      const std::size_t len = std::size_t{std::uint8_t(w[at + 3])} << 8 | std::uint8_t(w[at + 4]);
      records.push_back(len);
      at += kRecordHeaderSize + len;
    }
  }
  const std::size_t full = kMaxPlaintext + 1 + kAeadTagSize;
  EXPECT_EQ(records, (std::vector<std::size_t>{full, full, full, full, 100 + 1 + kAeadTagSize}));
  EXPECT_EQ(a_writes_[0].size(), 4 * (kRecordHeaderSize + full));

  // It was all sent before the first read, most of it as one segment on loopback: at least two
  // records come out of one read.
  std::size_t largest = 0;
  EXPECT_EQ(Run(ReadFull(*b_, data.size(), 64 * 1024, largest)), data);
  EXPECT_GT(largest, kMaxPlaintext);
}

// Bytes behind the last record may be raw. They stay untouched until the caller switches to raw
// reads, even when shaped like a record and however the caller's buffer cuts them, and nothing
// is said to the peer about them.
TEST_F(ConnectionTest, RawBytesBehindTheLastRecord) {
  struct Case {
    const char* label;
    std::size_t fake_length;  // the fragment length in the raw bytes' record-like header
    std::size_t buffer;       // the reader's buffer
  };
  const std::string cmd = "go direct";
  const Case cases[] = {
      {"short fake record, large buffer", 40, 64 * 1024},
      {"full fake record, large buffer", kMaxPlaintext + 1 + kAeadTagSize, 64 * 1024},
      // The fake record overflows the buffer by a few bytes: it would be opened in that read.
      {"full fake record, buffer just short", kMaxPlaintext + 1 + kAeadTagSize,
       cmd.size() + kMaxPlaintext - 3},
      {"byte at a time", 40, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    std::string raw = "\x17\x03\x03";
    raw += static_cast<char>(c.fake_length >> 8);
    raw += static_cast<char>(c.fake_length & 0xff);
    raw += Pattern(c.fake_length, 4) + "and more raw bytes";
    EXPECT_EQ(Run(a_->Write(net::buffer(cmd))), cmd.size());
    EXPECT_EQ(Run(a_->WriteRaw(net::buffer(raw))), raw.size());
    std::size_t largest = 0;
    EXPECT_EQ(Run(ReadFull(*b_, cmd.size(), c.buffer, largest)), cmd);
    b_->SwitchReadToRaw();
    EXPECT_EQ(Run(ReadFull(*b_, raw.size(), c.buffer, largest)), raw);
    // Both ends close raw: the peer gets no alert, just the end of the stream.
    Run([&]() -> net::awaitable<Result<bool>> {
      Result<void> r = co_await a_->ShutdownWriteRaw();
      if (r) r = co_await b_->ShutdownWriteRaw();
      if (!r) co_return r.error();
      co_return true;
    }());
    EXPECT_EQ(Run(ReadFull(*b_, 1, 64, largest)), "");
    a_->SwitchReadToRaw();
    EXPECT_EQ(Run(ReadFull(*a_, 1, 64, largest)), "");
  }
}

}  // namespace
}  // namespace engine::tls13::internal
