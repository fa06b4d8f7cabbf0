#pragma once
// The gRPC tunnel's message framing: each piece of the tunnelled byte stream is one
// length-prefixed gRPC message (compressed flag 0, 4-byte big-endian length) holding a protobuf
// message whose field 1 (bytes) carries the data. Pure functions and a parser of hostile input;
// no I/O.
// Thread-compatible.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace engine::transport {

// The largest message accepted from a peer (the gRPC default receive limit). A longer length is
// refused before any of it is buffered.
inline constexpr std::size_t kGrpcMaxMessage = 4 << 20;

inline constexpr base::ErrorKind ErrGrpcFraming{"grpc: malformed message"};

// Appends the message carrying `data` to `out`.
void AppendGrpcHunk(std::string_view data, std::string& out);

// The request path for a service name: "/" + the name as one percent-encoded path segment +
// "/Tun".
std::string GrpcTunPath(std::string_view service_name);

// Reassembles messages from the bytes of a response, however they are split.
class GrpcMessageReader {
 public:
  // Appends the data of every message completed by `bytes` to `out`. Errors (ErrGrpcFraming):
  // a compressed message, a length over kGrpcMaxMessage, a protobuf that does not parse. After
  // an error the reader stays failed.
  base::Result<void> Feed(std::string_view bytes, std::string& out);
  // True when no partial message is pending (a clean place for the stream to end).
  bool AtBoundary() const { return header_fill_ == 0 && body_.empty() && need_ == 0; }

 private:
  base::Result<void> Decode(std::string& out);

  std::uint8_t header_[5] = {};
  std::size_t header_fill_ = 0;
  std::size_t need_ = 0;  // body bytes still to come for the current message
  std::string body_;
  bool failed_ = false;
};

// Appends the bytes of every field 1 (wire type 2) of the protobuf `message` to `out`, skipping
// other fields by their wire type. Errors: ErrGrpcFraming.
base::Result<void> DecodeHunk(std::string_view message, std::string& out);

}  // namespace engine::transport
