/*
 * Relays datagrams both ways between two PacketConns until one direction fails or the flow goes
 * idle. The two copy loops and the watchdog share one RelayEnds state, which records the first
 * error and the time of the last packet read. Afterwards both ends are closed and the recorded
 * error is returned.
 */
#include "engine/core/packet_relay.h"

#include <memory>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/core/idle.h"

namespace engine {
namespace {

using Clock = std::chrono::steady_clock;

using PacketRelayState = RelayEnds<PacketConn>;

// One buffer of kMaxPacketSize per direction is reused, so no packet is cut. Each packet's `from`
// becomes its address on the other side.
net::awaitable<void> CopyPackets(PacketConn& from, PacketConn& to, PacketRelayState& state,
                                 const char* direction) {
  auto buf = std::make_unique_for_overwrite<char[]>(kMaxPacketSize);
  for (;;) {
    Result<ReceivedPacket> packet =
        co_await from.ReadPacket(net::buffer(buf.get(), kMaxPacketSize));
    if (!packet) {
      state.Fail(packet.error().Wrap(direction));
      co_return;
    }
    state.last_activity = Clock::now();
    Result<void> sent = co_await to.WritePacket(net::buffer(buf.get(), packet->size), packet->from);
    // ErrPacketDropped loses just that packet and the loop goes on. Any other write error ends the
    // relay.
    if (!sent && !sent.error().Is(ErrPacketDropped)) {
      state.Fail(sent.error().Wrap(direction));
      co_return;
    }
  }
}

// When UntilIdle reports idleness, it fails the relay with ErrTimeout wrapped as "udp flow idle".
net::awaitable<void> PacketWatchdog(PacketRelayState& state, Clock::duration idle_timeout) {
  const bool idle = co_await UntilIdle(state.last_activity, idle_timeout);
  if (idle) state.Fail(Error(ErrTimeout).Wrap("udp flow idle"));
}

}  // namespace

net::awaitable<Result<void>> RelayPackets(PacketConn& client, PacketConn& remote,
                                          Clock::duration idle_timeout) {
  using namespace net::experimental::awaitable_operators;
  PacketRelayState state{client, remote, Clock::now(), std::nullopt};
  // Each copy loop ends only by failing, which closes both sides and so ends the other loop.
  co_await ((CopyPackets(client, remote, state, "upload") &&
             CopyPackets(remote, client, state, "download")) ||
            PacketWatchdog(state, idle_timeout));
  // Both ends are closed here whichever branch finished.
  client.Close();
  remote.Close();
  // Returns the error recorded first, or success when none was recorded.
  if (state.first_error) co_return *state.first_error;
  co_return Result<void>{};
}

}  // namespace engine
