#pragma once
// The "urltest" group: measures its members by fetching a URL through each and sends every
// connection to the best one.
//
// One measurement opens a fresh connection through the member to the URL's host (passed as a
// name, so the member resolves it remotely) and port, wraps it in TLS for https, sends an HTTP
// HEAD request and waits for the response head, at most 15 s. Any response counts as success,
// whatever its status; the delay runs from the start of the dial (for trojan and vless members,
// whose handshake completes with the first write, from the end of the dial), in whole
// milliseconds. A success stores (time, delay) in the shared HistoryStore, a failure deletes
// the member's entry.
//
// A round measures the members in parallel (at most 10 at once), skipping members whose result
// is younger than `interval`, and then re-chooses: starting from the current member, a member in
// list order takes over only when it beats the running best by more than `tolerance`; when no
// member has a result, the choice stays as it was. Only one round runs at a time; a request
// during a round does nothing.
//
// Rounds run once right after Start, then every `interval` while the group is in use: the first
// Dial starts the timer, and it stops after `idle_timeout` without a Dial. A Dial after such a
// pause runs a round at once when the last activity is older than `interval`.
//
// UDP flows are chosen separately, among the members that carry UDP, by the same rule starting
// from the member TCP uses; a member that carries only TCP is never given a flow.
//
// Failover: when a Dial through the current member fails, that member's result is deleted, the
// group re-chooses at once, and an ordinary round starts early unless one ran moments ago
// (rounds never start each other, so this cannot loop). The same connection is then dialled
// through the newly chosen member, each member at most once, before the failure is returned:
// the client has had no answer yet. Three connections in a row through the current member
// that end before any data came back count as a failed dial. A member that recovers is taken
// back only by a round, through the tolerance rule.
//
// Thread-safe: Dial may run on many strands at once; Now on any thread. Background work runs on
// a strand of the executor given to Create and holds the group's state alive by itself, so the
// group may be destroyed after Close while that work winds down.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "engine/core/dialer.h"
#include "engine/core/log.h"
#include "engine/group/history.h"
#include "engine/option/options.h"

namespace engine::group {

// The same text as the client's document builder writes; the engine keeps its own copy.
inline constexpr std::string_view kDefaultProbeURL = "https://www.gstatic.com/generate_204";
inline constexpr std::chrono::minutes kDefaultInterval{3};
inline constexpr std::chrono::milliseconds kDefaultTolerance{50};
inline constexpr std::chrono::minutes kDefaultIdleTimeout{30};
inline constexpr std::chrono::seconds kProbeTimeout{15};
inline constexpr std::size_t kMaxParallelProbes = 10;

// Wraps a connected stream in TLS for an https probe URL, verifying `server_name` against the
// system roots. Supplied by the engine facade: the group layer does not link TLS.
using TlsWrapFunc = std::function<net::awaitable<Result<std::unique_ptr<Stream>>>(
    std::unique_ptr<Stream> raw, std::string server_name)>;

class UrlTest final : public OutboundGroup {
 public:
  // Create phase: "missing tags" when `outbounds` is empty; `parse url "X": ...` for a URL that
  // is not an absolute http or https URL with a host. Absent values take the defaults above.
  // `executor` runs the rounds and timers; `history` is the engine's one store.
  static Result<std::unique_ptr<UrlTest>> Create(
      std::string tag, const option::UrlTestOutbound& options, net::any_io_executor executor,
      TlsWrapFunc tls_wrap, std::shared_ptr<HistoryStore> history, log::Scope log);
  ~UrlTest() override;

  // Dials through the current member, and on failure through each member chosen next (see
  // above). The last failure is logged at error level and returned as the member reported it.
  net::awaitable<Result<std::unique_ptr<Stream>>> Dial(const Destination& dest) override;
  // Opens the flow through the member the choosing rule gives among the members that carry UDP
  // (see above); a failure is logged and returned without failover. Fails
  // with ErrNetworkNotSupported when no member carries UDP.
  net::awaitable<Result<std::unique_ptr<PacketConn>>> ListenPacket(
      const Destination& dest) override;
  // True when any member carries UDP.
  bool SupportsUdp() const override;
  std::string_view tag() const override;
  std::string_view type() const override { return "urltest"; }
  std::vector<std::string> Dependencies() const override { return All(); }
  // Errors: "interval must be less or equal than idle_timeout"; "outbound not found: X" for a
  // member the engine lacks. Launches the first round without waiting for it.
  Result<void> Start(const OutboundLookup& lookup) override;
  // Stops the timer and cuts a running round short; waits for nothing. Idempotent.
  void Close() override;

  // The member new connections use: the current choice, or before any choice the member the
  // choosing rule gives from the results there are (the first member when there are none).
  std::string Now() const override;
  std::vector<std::string> All() const override;

  // A front-end's request: runs a round that measures every member regardless of age and
  // completes when it has finished and the choice is updated. A round already running is waited
  // for first. Completes at once when the group is not running. Runs on any executor.
  net::awaitable<void> RunRound();

  // The group's state, defined in urltest.cc.
  struct Core;

 private:
  explicit UrlTest(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  // Shared with the background work, which may outlive this object while the engine stops.
  std::shared_ptr<Core> core_;
};

}  // namespace engine::group
