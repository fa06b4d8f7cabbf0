#pragma once
// The "vless" outbound: each connection is a TCP connection to the node (or a stream from the
// detour outbound), then REALITY when `tls.reality` is enabled, else TLS with a browser's hello
// when `tls` is enabled, else nothing; then VLESS with the node's flow (vless_stream.h). The
// chain is fixed at create time; Dial has no option branches beyond it.
// Thread-safe: Dial may run on many strands at once; Start runs once before any Dial.
#include <memory>
#include <string>
#include <vector>

#include "engine/core/dialer.h"
#include "engine/core/log.h"
#include "engine/option/options.h"
#include "engine/outbound/direct/direct.h"
#include "engine/outbound/vless/request.h"
#include "engine/tls/fingerprint/tls_client.h"
#include "engine/tls/reality/client.h"

namespace engine::outbound {

class VlessOutbound final : public Outbound {
 public:
  // Create errors: the uuid (ErrBadUserId), the flow (ErrBadFlow), vision without TLS, REALITY
  // without `utls` enabled, REALITY's key and short id, the fingerprint, a `certificate` that does
  // not parse, and a `transport` block ("transport <type> is not available in this build yet").
  static Result<std::unique_ptr<VlessOutbound>> Create(std::string tag,
                                                       const option::VlessOutbound& options,
                                                       log::Scope log);

  // Errors: the dial's ("dial tcp <server>: ..." with the dial kinds), the TLS or REALITY
  // handshake's (tls::reality::ErrRealityNotGenuine when the node answers as a real site), a
  // destination VLESS cannot carry (ErrBadDestination). A wrong user id shows on the stream's
  // first read (ErrVlessNoResponse), not here: the server answers nothing until then.
  net::awaitable<Result<std::unique_ptr<Stream>>> Dial(const Destination& dest) override;

  std::string_view tag() const override { return tag_; }
  std::string_view type() const override { return "vless"; }
  std::vector<std::string> Dependencies() const override;
  // Resolves the detour, if any ("detour outbound not found: <tag>").
  Result<void> Start(const OutboundLookup& lookup) override;

 private:
  VlessOutbound(std::string tag, log::Scope log, Destination server, std::string detour)
      : tag_(std::move(tag)),
        log_(std::move(log)),
        server_(std::move(server)),
        detour_tag_(std::move(detour)),
        direct_(tag_) {}

  std::string tag_;
  log::Scope log_;
  Destination server_;
  std::string detour_tag_;    // empty: dial the server over TCP
  Dialer* detour_ = nullptr;  // set by Start; owned by the engine
  VlessUserId id_{};
  VlessFlow flow_ = VlessFlow::kNone;
  // At most one of the two is set; neither: VLESS over the plain connection.
  std::shared_ptr<const tls::reality::RealityClient> reality_;
  std::shared_ptr<const tls::fingerprint::TlsClient> tls_;
  DirectOutbound direct_;
};

}  // namespace engine::outbound
