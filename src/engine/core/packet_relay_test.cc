/*
 * Tests RelayPackets over two in-memory packet pipes. The relay runs between the client pipe's
 * second end and a DropsSome wrapper around the remote pipe's first end, and the tests drive
 * traffic from the two free ends. Pass writes one packet on one end and reads one from another, so
 * each check covers one relay hop. The relay's outcome lands in `result`, which tests poll to see
 * how the relay ended: after a dropped packet, an idle timeout, or a close on either side.
 */
#include "engine/core/packet_relay.h"

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/core/testing/coro.h"
#include "engine/core/testing/packet_pipe.h"

namespace engine {
namespace {

using namespace std::chrono_literals;
using testing::MakePacketPipe;
using testing::RunUntil;

// kNamed checks that a name destination survives the trip; kUnreachable is the one destination
// DropsSome refuses.
const Destination kEcho = Destination::Address(net::ip::make_address("127.0.0.1"), 7);
const Destination kNamed = Destination::Name("echo.test", 7);
const Destination kUnreachable = Destination::Address(net::ip::make_address("127.0.0.1"), 9);

// Passes everything to `next` but refuses packets to kUnreachable as a lone lost packet.
class DropsSome final : public PacketConn {
 public:
  explicit DropsSome(std::unique_ptr<PacketConn> next) : next_(std::move(next)) {}
  net::awaitable<Result<ReceivedPacket>> ReadPacket(net::mutable_buffer buf) override {
    return next_->ReadPacket(buf);
  }
  net::awaitable<Result<void>> WritePacket(net::const_buffer buf, const Destination& to) override {
    // Only writes to kUnreachable fail, and with ErrPacketDropped, which the relay counts as a
    // lone loss, so the flow must go on.
    if (to == kUnreachable) co_return Error(ErrPacketDropped);
    co_return co_await next_->WritePacket(buf, to);
  }
  void Close() override { next_->Close(); }

 private:
  std::unique_ptr<PacketConn> next_;
};

struct PacketRelayFixture : ::testing::Test {
  net::io_context io;
  // app <-> client: the inbound's side; remote <-> peer: the outbound's side.
  std::pair<std::unique_ptr<PacketConn>, std::unique_ptr<PacketConn>> client =
      MakePacketPipe(io.get_executor());
  std::pair<std::unique_ptr<PacketConn>, std::unique_ptr<PacketConn>> remote =
      MakePacketPipe(io.get_executor());
  // The relay sees the remote through DropsSome, while the test writes and reads on remote.second
  // directly.
  std::unique_ptr<PacketConn> relayed_remote = std::make_unique<DropsSome>(std::move(remote.first));
  // Stays empty while the relay runs; it is set once RelayPackets returns.
  std::optional<Result<void>> result;

  void Start(std::chrono::steady_clock::duration idle) {
    net::co_spawn(
        io,
        [this, idle]() -> net::awaitable<void> {
          result = co_await RelayPackets(*client.second, *relayed_remote, idle);
        },
        net::detached);
  }

  // Writes `data` to `to` on `conn`, then reads one packet from `other`.
  std::optional<std::pair<std::string, Destination>> Pass(PacketConn& conn, PacketConn& other,
                                                          std::string data, Destination to) {
    // Pass returns nullopt if RunCoAndStop gives no outcome or if the write or the read fails;
    // tests assert against that.
    auto got = testing::RunCoAndStop(
        io,
        [&]() -> net::awaitable<Result<std::pair<std::string, Destination>>> {
          if (Result<void> w = co_await conn.WritePacket(net::buffer(data), to); !w) {
            co_return w.error();
          }
          // Sized kMaxPacketSize so any packet fits, then cut to the received size.
          std::string buf(kMaxPacketSize, '\0');
          Result<ReceivedPacket> r = co_await other.ReadPacket(net::buffer(buf));
          if (!r) co_return r.error();
          buf.resize(r->size);
          co_return std::make_pair(buf, r->from);
        }(),
        5s);
    if (!got || !*got) return std::nullopt;
    return **got;
  }
};

TEST_F(PacketRelayFixture, CarriesPacketsWithTheirAddressesAndSurvivesADroppedPacket) {
  Start(10s);
  // The peer must see the destination the client named as the packet's source, and the client must
  // see the answer's source address.
  auto up = Pass(*client.first, *remote.second, "query", kEcho);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->first, "query");
  EXPECT_EQ(up->second, kEcho);
  auto down = Pass(*remote.second, *client.first, "answer", kEcho);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->first, "answer");
  EXPECT_EQ(down->second, kEcho);

  // A packet the outbound cannot send is lost alone; the next one, to a name, goes through.
  auto lost = testing::RunCoAndStop(
      io, client.first->WritePacket(net::buffer(std::string("lost")), kUnreachable), 1s);
  // This only shows that the write into the pipe worked; the drop happens inside the relay, out of
  // sight.
  ASSERT_TRUE(lost && *lost);
  // The packet after the drop must still arrive, here 1200 bytes to a name.
  auto named = Pass(*client.first, *remote.second, std::string(1200, 'x'), kNamed);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->first, std::string(1200, 'x'));
  EXPECT_EQ(named->second, kNamed);
  // An empty result means the relay is still running after the drop.
  EXPECT_FALSE(result);
}

TEST_F(PacketRelayFixture, EndsAfterTheIdleTimeoutAndClosesBothSides) {
  Start(50ms);
  // After this one packet nothing moves, so the 50 ms idle timeout must end the relay.
  ASSERT_TRUE(Pass(*client.first, *remote.second, "one", kEcho));
  ASSERT_TRUE(RunUntil(
      io, [&] { return result.has_value(); }, 2s));
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().Is(ErrTimeout));
  // The relay closed remote.first through DropsSome, so a write from the peer end fails with
  // ErrClosed.
  auto after =
      testing::RunCoAndStop(io, remote.second->WritePacket(net::buffer(std::string("x")), kEcho));
  ASSERT_TRUE(after);
  EXPECT_TRUE(!*after && after->error().Is(ErrClosed));
}

TEST_F(PacketRelayFixture, EndsWhenEitherSideCloses) {
  for (bool close_client : {true, false}) {
    SCOPED_TRACE(close_client ? "client closes" : "remote closes");
    // Each round rebuilds both pipes and clears the result, because the previous round's relay
    // closed both sides.
    client = MakePacketPipe(io.get_executor());
    remote = MakePacketPipe(io.get_executor());
    relayed_remote = std::make_unique<DropsSome>(std::move(remote.first));
    result.reset();
    Start(10s);
    (close_client ? client.first : remote.second)->Close();
    // Closing either free end must end the relay with ErrClosed.
    ASSERT_TRUE(RunUntil(
        io, [&] { return result.has_value(); }, 2s));
    ASSERT_FALSE(*result);
    EXPECT_TRUE(result->error().Is(ErrClosed));
  }
}

}  // namespace
}  // namespace engine
