// The origin's answer to a request forwarded by the HTTP proxy dialect, as a hostile origin may
// send it: interim responses, heads, chunked and sized bodies, early answers while the upload
// still runs. Input: byte 0 picks the client's request (GET, HEAD, or a POST with
// "Expect: 100-continue" and a body) and the read split; the rest is what the origin sends.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/core/testing/scripted_stream.h"
#include "engine/inbound/mixed/session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using engine::testing::ScriptedStream;
  namespace net = boost::asio;
  if (size < 1) return 0;
  static const char* kRequests[] = {
      "GET http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\n\r\n"
      "GET http://origin.test/again HTTP/1.1\r\nHost: origin.test\r\n\r\n",
      "HEAD http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\n\r\n",
      "POST http://origin.test/up HTTP/1.1\r\nHost: origin.test\r\nExpect: 100-continue\r\n"
      "Content-Length: 10\r\n\r\n0123456789",
      "GET http://origin.test/ HTTP/1.0\r\n\r\n",
  };
  const std::string request = kRequests[data[0] % 4];
  const std::size_t split = (data[0] >> 2) + 1;
  const std::string origin(reinterpret_cast<const char*>(data + 1), size - 1);

  net::io_context io;
  engine::ConnectFunc connect = [&](const engine::Metadata&, engine::PeekFunc)
      -> net::awaitable<engine::Result<std::unique_ptr<engine::Stream>>> {
    co_return std::make_unique<ScriptedStream>(ScriptedStream::Split(origin, split));
  };
  engine::inbound::MixedOptions options;
  engine::inbound::SessionState state;
  net::co_spawn(io,
                engine::inbound::ServeSession(
                    std::make_unique<ScriptedStream>(ScriptedStream::Split(request, 7)),
                    engine::Metadata{}, connect, options, state),
                net::detached);
  io.run();
  return 0;
}
