#include "engine/outbound/trojan/trojan_stream.h"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace engine::outbound {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The stream below: records each Write separately (with when it finished), takes `write_delay`
// per Write, notes overlapping Writes, and answers reads with `server_bytes` once the request has
// arrived (the server speaks only after it), else waits until closed.
class Recorder final : public Stream {
 public:
  struct Entry {
    std::string bytes;
    Clock::time_point at;
  };

  net::awaitable<Result<std::size_t>> ReadSome(net::mutable_buffer buf) override {
    while (writes.empty() && !closed) {
      net::steady_timer tick(co_await net::this_coro::executor, 5ms);
      co_await tick.async_wait(kAwaitResult);
    }
    if (closed) co_return Error(ErrClosed);
    const std::size_t n = std::min(buf.size(), server_bytes.size());
    std::copy_n(server_bytes.data(), n, static_cast<char*>(buf.data()));
    server_bytes.erase(0, n);
    co_return n;
  }
  net::awaitable<Result<std::size_t>> Write(net::const_buffer buf) override {
    if (++writing > 1) overlapped = true;
    if (write_delay > Clock::duration::zero()) {
      net::steady_timer t(co_await net::this_coro::executor, write_delay);
      co_await t.async_wait(kAwaitResult);
    }
    --writing;
    writes.push_back({std::string(static_cast<const char*>(buf.data()), buf.size()), Clock::now()});
    co_return buf.size();
  }
  net::awaitable<Result<void>> ShutdownWrite() override {
    shut = true;
    co_return Result<void>{};
  }
  void Close() override { closed = true; }

  std::vector<Entry> writes;
  std::string server_bytes = "banner";
  Clock::duration write_delay{};
  int writing = 0;
  bool overlapped = false;
  bool shut = false;
  bool closed = false;
};

struct Fixture {
  Fixture() {
    auto r = std::make_unique<Recorder>();
    rec = r.get();
    stream = std::make_unique<TrojanStream>(std::move(r), "REQ", 100ms);
  }
  void Spawn(std::function<net::awaitable<void>()> f) {
    net::co_spawn(io, std::move(f), net::detached);
  }
  void Run() { io.run_for(5s); }

  net::awaitable<void> Sleep(Clock::duration d) {
    net::steady_timer t(io, d);
    co_await t.async_wait(kAwaitResult);
  }
  std::vector<std::string> Writes() const {
    std::vector<std::string> out;
    for (const auto& e : rec->writes) out.push_back(e.bytes);
    return out;
  }

  net::io_context io;
  Recorder* rec;
  std::unique_ptr<TrojanStream> stream;
  Clock::time_point start = Clock::now();
};

// The relay's shape: the download side waits to read while the upload side writes shortly after.
TEST(TrojanStreamTest, FirstWriteCarriesTheRequest) {
  Fixture f;
  std::optional<Result<std::size_t>> read;
  char buf[16];
  f.Spawn([&]() -> net::awaitable<void> { read = co_await f.stream->ReadSome(net::buffer(buf)); });
  f.Spawn([&]() -> net::awaitable<void> {
    co_await f.Sleep(30ms);
    (void)co_await f.stream->Write(net::buffer(std::string_view("hello")));
    (void)co_await f.stream->Write(net::buffer(std::string_view("more")));
  });
  f.Run();
  EXPECT_EQ(f.Writes(), (std::vector<std::string>{"REQhello", "more"}));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(std::string(buf, **read), "banner");
  EXPECT_FALSE(f.rec->overlapped);
}

// A server-first protocol: nothing is written, so the request goes alone after the short wait.
TEST(TrojanStreamTest, ReadFirstSendsTheRequestAlone) {
  for (bool wait_readable : {false, true}) {
    SCOPED_TRACE(wait_readable);
    Fixture f;
    std::optional<Result<std::size_t>> read;
    char buf[16];
    f.Spawn([&]() -> net::awaitable<void> {
      if (wait_readable) {
        Result<void> ready = co_await f.stream->WaitReadable();
        if (!ready) co_return;
      }
      read = co_await f.stream->ReadSome(net::buffer(buf));
    });
    f.Run();
    ASSERT_EQ(f.Writes(), std::vector<std::string>{"REQ"});
    EXPECT_GE(f.rec->writes[0].at - f.start, 100ms);
    EXPECT_LT(f.rec->writes[0].at - f.start, 1s);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(std::string(buf, **read), "banner");
  }
}

// A Write that arrives while the request is on its way alone waits its turn: one Write at a time
// on the stream below, request first.
TEST(TrojanStreamTest, WriteDuringALoneRequestWaits) {
  Fixture f;
  f.rec->write_delay = 200ms;
  char buf[16];
  f.Spawn([&]() -> net::awaitable<void> { (void)co_await f.stream->ReadSome(net::buffer(buf)); });
  f.Spawn([&]() -> net::awaitable<void> {
    // Until the lone request is being written.
    for (int i = 0; i < 200 && f.rec->writing == 0; ++i) co_await f.Sleep(5ms);
    (void)co_await f.stream->Write(net::buffer(std::string_view("late")));
    (void)co_await f.stream->ShutdownWrite();
  });
  f.Run();
  EXPECT_EQ(f.Writes(), (std::vector<std::string>{"REQ", "late"}));
  EXPECT_FALSE(f.rec->overlapped);
  EXPECT_TRUE(f.rec->shut);
}

// A large first write: the request carries the first part, the rest follows in order.
TEST(TrojanStreamTest, LargeFirstWrite) {
  Fixture f;
  const std::string big(100000, 'x');
  f.Spawn([&]() -> net::awaitable<void> { (void)co_await f.stream->Write(net::buffer(big)); });
  f.Run();
  std::string all;
  for (const std::string& w : f.Writes()) all += w;
  EXPECT_EQ(all, "REQ" + big);
  ASSERT_FALSE(f.Writes().empty());
  EXPECT_GT(f.Writes()[0].size(), 3u);
}

TEST(TrojanStreamTest, ShutdownWithoutDataStillSendsTheRequest) {
  Fixture f;
  f.Spawn([&]() -> net::awaitable<void> { (void)co_await f.stream->ShutdownWrite(); });
  f.Run();
  EXPECT_EQ(f.Writes(), std::vector<std::string>{"REQ"});
  EXPECT_TRUE(f.rec->shut);
}

TEST(TrojanStreamTest, CloseWakesAWaitingReader) {
  Fixture f;
  std::optional<Result<std::size_t>> read;
  char buf[16];
  f.Spawn([&]() -> net::awaitable<void> { read = co_await f.stream->ReadSome(net::buffer(buf)); });
  f.Spawn([&]() -> net::awaitable<void> {
    co_await f.Sleep(10ms);
    f.stream->Close();
  });
  f.Run();
  ASSERT_TRUE(read);
  ASSERT_FALSE(*read);
  EXPECT_TRUE(read->error().Is(ErrClosed));
  EXPECT_TRUE(f.Writes().empty());
}

}  // namespace
}  // namespace engine::outbound
