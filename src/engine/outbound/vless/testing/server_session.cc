/*
 * Runs a VLESS test server over one client stream. ServeVless reads until ParseVlessRequest has a
 * full header, checks user id, flow and command, opens the remote through the connect callback,
 * and relays between the remote and a ServerSideStream. That wrapper hands the relay unframed
 * client bytes, starting with those read past the header, and writes the response header ahead of
 * the first reply bytes. With vision it unframes reads and frames writes through a shared
 * VisionFilter, and once a side goes direct it switches to raw transport calls.
 */
#include "engine/outbound/vless/testing/server_session.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/ip/address.hpp>

#include "engine/core/relay.h"

// g++ 12 pairs the coroutine frame's sized operator delete with the wrong operator new in its
// -Wmismatched-new-delete analysis; the pairing is Asio's and correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace engine::outbound::vless_testing {
namespace {

base::Error Refused(std::string why) {
  return base::Error(ErrVlessRequestRefused, "vless server: request refused: " + std::move(why));
}

// The client connection as the relay sees it: reads are the client's payload (unframed),
// writes become the response header plus the payload (framed while vision pads).
class ServerSideStream final : public Stream {
 public:
  // leftover is served before any new read. The writer is told whether a DirectTransport exists,
  // and the reader decodes the frames the client side sends.
  ServerSideStream(Stream& client, std::string leftover, const VlessUserId& id, bool vision,
                   const VlessServerOptions& options)
      : client_(client), pending_input_(std::move(leftover)), direct_(options.direct) {
    if (vision) {
      VisionRandom random = options.random ? options.random : DefaultVisionRandom();
      writer_.emplace(filter_, id, VisionSide::kServer, std::move(random), direct_ != nullptr);
      reader_.emplace(filter_, id, VisionSide::kClient);
    }
  }

  net::awaitable<Result<std::size_t>> ReadSome(net::mutable_buffer buf) override {
    for (;;) {
      // Decoded bytes left from an earlier Feed are served first, as many as buf holds.
      if (out_offset_ < out_.size()) {
        const std::size_t n = std::min(buf.size(), out_.size() - out_offset_);
        std::memcpy(buf.data(), out_.data() + out_offset_, n);
        out_offset_ += n;
        co_return n;
      }
      std::string input = std::move(pending_input_);
      pending_input_.clear();
      if (input.empty()) {
        // Without a reader, or once its state is not kFramed, reads go straight into the caller's
        // buffer with no copy.
        if (!reader_ || reader_->state() != VisionReader::State::kFramed) {
          co_return co_await client_.ReadSome(buf);
        }
        input.resize(32 * 1024);
        Result<std::size_t> n = co_await client_.ReadSome(net::buffer(input));
        if (!n) co_return n.error();
        if (*n == 0) co_return std::size_t{0};
        input.resize(*n);
      }
      out_.clear();
      out_offset_ = 0;
      // Without vision only the leftover reaches this point; it moves to out_, and the next pass
      // copies it out.
      if (!reader_) {
        out_ = std::move(input);
        continue;
      }
      Result<void> fed =
          reader_->Feed({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()}, out_);
      if (!fed) co_return fed.error();
      // If Feed appends nothing, the loop reads again. The first time the reader reaches kDirect,
      // transport reads are switched to raw; switched_ keeps this from happening twice.
      if (reader_->state() == VisionReader::State::kDirect && !switched_) {
        if (direct_ == nullptr) co_return Error(ErrVisionNeedsTls13).Wrap("client went direct");
        direct_->SwitchReadToRaw();
        switched_ = true;
      }
    }
  }

  net::awaitable<Result<std::size_t>> Write(net::const_buffer buf) override {
    const std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(buf.data()),
                                             buf.size());
    std::string out;
    // The response header goes out with the first write only. When that first write is empty under
    // vision, the writer's EmptyFirstFrame follows the header, so the client still receives a
    // frame.
    if (!answered_) {
      answered_ = true;
      out.assign("\x00\x00", 2);  // version, no addons
      if (writer_ && data.empty()) out += writer_->EmptyFirstFrame();
    }
    if (writer_ && writer_->mode() == VisionWriter::Mode::kDirect) {
      co_return co_await direct_->WriteRaw(buf);
    }
    if (writer_ && writer_->mode() == VisionWriter::Mode::kPadding) {
      if (!data.empty()) out += writer_->Frame(data);
    } else {
      out.append(reinterpret_cast<const char*>(data.data()), data.size());
    }
    Result<std::size_t> w = co_await client_.Write(net::buffer(out));
    if (!w) co_return w.error();
    // The caller's size is returned, not the count written, because out also holds header and
    // framing bytes.
    co_return buf.size();
  }

  net::awaitable<Result<void>> ShutdownWrite() override {
    // If the relay never wrote, an empty write sends the response header before the half-close.
    if (!answered_) {
      Result<std::size_t> w = co_await Write(net::const_buffer());
      if (!w) co_return w.error();
    }
    if (writer_ && writer_->mode() == VisionWriter::Mode::kDirect) {
      co_return co_await direct_->ShutdownWriteRaw();
    }
    co_return co_await client_.ShutdownWrite();
  }

  void Close() override { client_.Close(); }

 private:
  Stream& client_;
  std::string pending_input_;  // bytes that followed the request header
  DirectTransport* direct_;
  VisionFilter filter_;
  std::optional<VisionWriter> writer_;
  std::optional<VisionReader> reader_;
  // out_ holds decoded bytes, and out_offset_ counts how many of them ReadSome has already
  // returned.
  std::string out_;
  std::size_t out_offset_ = 0;
  bool answered_ = false;
  bool switched_ = false;
};

}  // namespace

Result<std::optional<ParsedVlessRequest>> ParseVlessRequest(std::span<const std::uint8_t> in) {
  ParsedVlessRequest req;
  std::size_t p = 0;
  // need checks the bytes left after p; an empty optional means the input ends early and more
  // should be read.
  auto need = [&](std::size_t n) { return in.size() - p >= n; };
  if (!need(18)) return std::optional<ParsedVlessRequest>{};
  if (in[0] != 0x00) return Refused("version " + std::to_string(in[0]));
  std::copy_n(in.begin() + 1, 16, req.id.begin());
  const std::size_t addons_len = in[17];
  p = 18;
  // This covers the addons and the command byte that follows them.
  if (!need(addons_len + 1)) return std::optional<ParsedVlessRequest>{};
  // Addons: protobuf; only field 1 (Flow, a short string) and field 2 (Seed, short bytes) exist.
  std::span<const std::uint8_t> addons = in.subspan(p, addons_len);
  while (!addons.empty()) {
    // Each addon is a tag (0x0a for field 1 or 0x12 for field 2, both length-delimited), a
    // one-byte length below 0x80 so the varint stays one byte, and a value that fits in what
    // remains. Seed values are skipped, and a repeated flow keeps the last one.
    if (addons.size() < 2 || (addons[0] != 0x0a && addons[0] != 0x12) || addons[1] >= 0x80 ||
        addons.size() - 2 < addons[1]) {
      return Refused("malformed addons");
    }
    const std::span<const std::uint8_t> value = addons.subspan(2, addons[1]);
    if (addons[0] == 0x0a) req.flow.assign(value.begin(), value.end());
    addons = addons.subspan(2 + value.size());
  }
  p += addons_len;
  req.command = in[p++];
  // Mux carries no port or address, so req.dest stays empty.
  if (req.command == kVlessCommandMux) {
    req.size = p;
    return std::optional<ParsedVlessRequest>(std::move(req));
  }
  if (req.command != kVlessCommandTcp && req.command != kVlessCommandUdp) {
    return Refused("command " + std::to_string(req.command));
  }
  if (!need(3)) return std::optional<ParsedVlessRequest>{};
  const std::uint16_t port = static_cast<std::uint16_t>(in[p] << 8 | in[p + 1]);
  const std::uint8_t type = in[p + 2];
  p += 3;
  // Example: TCP to the name "example.com" with no addons reaches p = 19 after the command, 22
  // after port and type, and 34 after the length byte and 11 name bytes.
  switch (type) {
    case kVlessAddrIpv4: {
      if (!need(4)) return std::optional<ParsedVlessRequest>{};
      boost::asio::ip::address_v4::bytes_type b;
      std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(p), 4, b.begin());
      req.dest = Destination::Address(boost::asio::ip::address_v4(b), port);
      p += 4;
      break;
    }
    case kVlessAddrIpv6: {
      if (!need(16)) return std::optional<ParsedVlessRequest>{};
      boost::asio::ip::address_v6::bytes_type b;
      std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(p), 16, b.begin());
      req.dest = Destination::Address(boost::asio::ip::address_v6(b), port);
      p += 16;
      break;
    }
    case kVlessAddrDomain: {
      if (!need(1)) return std::optional<ParsedVlessRequest>{};
      const std::size_t len = in[p];
      if (len == 0) return Refused("empty domain");
      if (!need(1 + len)) return std::optional<ParsedVlessRequest>{};
      req.dest = Destination::Name(
          std::string(reinterpret_cast<const char*>(in.data() + p + 1), len), port);
      p += 1 + len;
      break;
    }
    default:
      return Refused("address type " + std::to_string(type));
  }
  req.size = p;
  return std::optional<ParsedVlessRequest>(std::move(req));
}

net::awaitable<Result<void>> ServeVless(Stream& client, VlessServerOptions options,
                                        VlessConnectFunc connect) {
  std::string head;
  std::optional<ParsedVlessRequest> req;
  // A request is at most 1 + 16 + 1 + 255 + 1 + 2 + 1 + 1 + 255 bytes; every round adds one.
  for (int round = 0; !req && round < 600; ++round) {
    char buf[4096];
    Result<std::size_t> n = co_await client.ReadSome(net::buffer(buf));
    if (!n || *n == 0) {
      client.Close();
      if (!n) co_return n.error();
      co_return Error(ErrUnexpectedEof).Wrap("vless server: reading the request");
    }
    // head keeps every byte read and is parsed again from its start each round; any parse error
    // closes the client.
    head.append(buf, *n);
    auto parsed =
        ParseVlessRequest({reinterpret_cast<const std::uint8_t*>(head.data()), head.size()});
    if (!parsed) {
      client.Close();
      co_return parsed.error();
    }
    req = std::move(*parsed);
  }
  if (!req) {
    client.Close();
    co_return Refused("request too long");
  }
  auto refuse = [&client](std::string why) {
    client.Close();  // no response: what a client sees for a wrong id
    return Refused(std::move(why));
  };
  if (std::find(options.users.begin(), options.users.end(), req->id) == options.users.end()) {
    co_return refuse("unknown user id");
  }
  // Only the exact kFlowVision text turns on vision; any other non-empty flow, the UDP-443
  // spelling included, is refused.
  const bool vision = req->flow == kFlowVision;
  if (!req->flow.empty() && !vision) co_return refuse("flow \"" + req->flow + "\"");
  if (req->command != kVlessCommandTcp) co_return refuse("only TCP is served");

  // dest is present here: only TCP gets past the check above, and a parsed TCP request always
  // carries an address.
  Result<std::unique_ptr<Stream>> remote = co_await connect(*req->dest);
  if (!remote) {
    client.Close();
    co_return remote.error().Wrap("vless server: connect " + req->dest->ToString());
  }
  // Bytes read past the header are the client's first payload and go to the wrapper as leftover.
  ServerSideStream side(client, head.substr(req->size), req->id, vision, options);
  co_return co_await Relay(side, **remote, options.idle_timeout);
}

}  // namespace engine::outbound::vless_testing
