#pragma once
// The client side of one VLESS connection over an established stream (normally REALITY/TLS).
//
// Flow "": the request header goes out with the first bytes the local side writes; when the local
// side reads first and writes nothing within `coalesce_wait`, the header is sent alone. Reads
// strip the response header, however the server splits it, and pass the rest through.
//
// Flow vision: the same, but payload travels in vision frames (vision.h) until the inner TLS
// reaches application data; then each direction either continues unframed inside the outer TLS
// or, when the inner session is TLS 1.3, goes direct: inner records straight on the socket,
// through the DirectTransport of the stream below. After going direct in a direction nothing is
// sent through the outer TLS in it again; its end is a TCP half-close, not close_notify.
//
// Thread-compatible, like every Stream: one ReadSome and one Write may be pending at once, on one
// strand; the vision state both share needs no lock for that reason.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "engine/core/stream.h"
#include "engine/outbound/vless/request.h"
#include "engine/outbound/vless/vision.h"
#include "engine/tls/tls13/client.h"

namespace engine::outbound {

// The connection ended before the server's response header: with VLESS that is how a server
// answers an unknown user id, and also a flow the account does not allow.
inline constexpr base::ErrorKind ErrVlessNoResponse{
    "vless: connection closed before the VLESS response (the user id or the flow may not match "
    "the server's account)"};
// Vision was asked for over a stream that cannot hand out its socket (not our TLS 1.3 client).
inline constexpr base::ErrorKind ErrVisionNeedsTls13{
    "vless: flow xtls-rprx-vision needs the engine's own TLS 1.3 client (REALITY) below"};

inline constexpr std::chrono::milliseconds kVlessCoalesceWait{500};

// Raw access to the socket under the outer TLS, for vision's direct mode.
class DirectTransport {
 public:
  virtual ~DirectTransport() = default;
  // Writes bytes to the socket below the TLS layer, after anything the TLS layer queued.
  virtual net::awaitable<Result<std::size_t>> WriteRaw(net::const_buffer buf) = 0;
  // Half-closes the socket below without a close_notify.
  virtual net::awaitable<Result<void>> ShutdownWriteRaw() = 0;
  // From now on the TLS stream's ReadSome returns plaintext already decrypted, then bytes read
  // but not decrypted, then raw reads from the socket.
  virtual void SwitchReadToRaw() = 0;
};

// The DirectTransport of the engine's TLS 1.3 client stream.
std::unique_ptr<DirectTransport> DirectTransportFor(tls13::Tls13Stream& tls);

struct VlessStreamOptions {
  VlessUserId id{};
  VlessFlow flow = VlessFlow::kNone;
  std::string request;  // what EncodeVlessRequest made for this connection
  std::chrono::steady_clock::duration coalesce_wait = kVlessCoalesceWait;
  VisionRandom random;  // padding draws; null: DefaultVisionRandom()
  // Called once when the connection ends, or fails, before the server's response header: how a
  // VLESS server refuses. Lets the outbound report it.
  std::function<void(const Error&)> on_refused;
};

class VlessStream final : public Stream {
 public:
  // The stream for a dial over `next`. With vision, `tls13` must be the engine's TLS 1.3 client
  // stream that `next` is (ErrVisionNeedsTls13 when null).
  static Result<std::unique_ptr<VlessStream>> Create(std::unique_ptr<Stream> next,
                                                     tls13::Tls13Stream* tls13,
                                                     VlessStreamOptions options);
  // With an explicit transport for direct mode; null means this side never goes direct (it ends
  // padding with 01 instead) and a peer that goes direct is an error.
  VlessStream(std::unique_ptr<Stream> next, VlessStreamOptions options,
              std::unique_ptr<DirectTransport> direct);
  ~VlessStream() override { Close(); }

  net::awaitable<Result<std::size_t>> ReadSome(net::mutable_buffer buf) override;
  net::awaitable<Result<std::size_t>> Write(net::const_buffer buf) override;
  net::awaitable<Result<void>> WaitReadable() override;
  net::awaitable<Result<void>> ShutdownWrite() override;
  void Close() override;

 private:
  enum class RequestState {
    kPending,  // not sent; the next Write carries it
    kSending,  // a reader is sending it alone
    kSent,     // handed to the next stream
  };

  net::awaitable<Result<void>> RequestBeforeRead();
  net::awaitable<Result<void>> WaitWhileSending();
  net::awaitable<void> Park(net::steady_timer& timer, net::steady_timer*& slot);
  static void Wake(net::steady_timer* waiter) {
    if (waiter != nullptr) waiter->cancel();
  }
  // Writes payload once the request is out, by the writer's current mode.
  net::awaitable<Result<void>> WriteBody(net::const_buffer buf);
  // Reads from below until payload is pending or the framing is over; false at end of stream.
  net::awaitable<Result<bool>> Fill();

  std::unique_ptr<Stream> next_;
  std::unique_ptr<DirectTransport> direct_;  // points into next_; declared after it
  VlessFlow flow_;
  std::string request_;
  std::chrono::steady_clock::duration coalesce_wait_;
  RequestState state_ = RequestState::kPending;
  net::steady_timer* reader_waiting_ = nullptr;  // a reader waiting for a Write to send
  net::steady_timer* writer_waiting_ = nullptr;  // a writer waiting for the reader's send
  bool closed_ = false;

  VlessResponseParser response_;
  VisionFilter filter_;
  std::optional<VisionWriter> writer_;  // vision only
  std::optional<VisionReader> reader_;  // vision only
  bool read_switched_ = false;
  std::vector<std::uint8_t> read_buf_;
  std::function<void(const Error&)> on_refused_;
  std::string pending_;  // payload decoded but not yet returned, from pending_offset_
  std::size_t pending_offset_ = 0;
};

}  // namespace engine::outbound
